/*
 * Gives Qt the type names that queued delivery looks up.
 */
#include "taskinfo.h"

void registerTaskInfoMetaTypes()
{
    qRegisterMetaType<TaskInfo>("TaskInfo");
    qRegisterMetaType<QList<TaskInfo>>("QList<TaskInfo>");
}
