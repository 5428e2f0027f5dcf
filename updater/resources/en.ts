<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="zh_CN">
<context>
    <name>UPDATE</name>
    <message>
        <source>更新助手</source>
        <translation>Update Assistant</translation>
    </message>
    <message>
        <source>正在连接服务器...</source>
        <translation>Connecting to server...</translation>
    </message>
    <message>
        <source>JSON 解析失败: %1</source>
        <translation>JSON parse failed: %1</translation>
    </message>
    <message>
        <source>更新清单缺少 root 或 files。</source>
        <translation>The update manifest is missing root or files.</translation>
    </message>
    <message>
        <source>更新文件根地址无效，必须使用 HTTPS。</source>
        <translation>The update file root is invalid. HTTPS is required.</translation>
    </message>
    <message>
        <source>更新清单包含无效文件项。</source>
        <translation>The update manifest contains an invalid file entry.</translation>
    </message>
    <message>
        <source>更新清单中的文件项无效：%1</source>
        <translation>Invalid file entry in the update manifest: %1</translation>
    </message>
    <message>
        <source>更新清单声明的文件总量过大。</source>
        <translation>The total file size declared by the update manifest is too large.</translation>
    </message>
    <message>
        <source>更新目标目录无效。</source>
        <translation>The update destination directory is invalid.</translation>
    </message>
    <message>
        <source>更新清单缺少指定的升级程序文件。</source>
        <translation>The update manifest is missing the required updater file.</translation>
    </message>
    <message>
        <source>更新清单中的压缩文件项无效：%1</source>
        <translation>Invalid compressed file entry in the update manifest: %1</translation>
    </message>
    <message>
        <source>更新清单中的补丁项无效：%1</source>
        <translation>Invalid patch entry in the update manifest: %1</translation>
    </message>
    <message>
        <source>已用补丁更新: %1，传输 %2，完整文件 %3</source>
        <translation>Patched: %1, transferred %2 instead of %3</translation>
    </message>
    <message>
        <source>已续传: %1，从 %2 处继续，传输 %3</source>
        <translation>Resumed: %1 from %2, transferred %3</translation>
    </message>
    <message>
        <source>已下载完整文件: %1，传输 %2</source>
        <translation>Downloaded whole: %1, transferred %2</translation>
    </message>
    <message>
        <source>%1未采用，改用%2: %3 - %4</source>
        <translation>Not using %1, taking %2 instead: %3 - %4</translation>
    </message>
    <message>
        <source>补丁</source>
        <translation>the patch</translation>
    </message>
    <message>
        <source>压缩文件</source>
        <translation>the compressed file</translation>
    </message>
    <message>
        <source>完整文件</source>
        <translation>the whole file</translation>
    </message>
    <message>
        <source>已下载压缩文件: %1，传输 %2，完整文件 %3</source>
        <translation>Decompressed: %1, transferred %2 instead of %3</translation>
    </message>
    <message>
        <source>共传输 %1，完整文件共 %2，节省 %3</source>
        <translation>Transferred %1 for files of %2 in all, saved %3</translation>
    </message>
    <message>
        <source>待更新 %1 个文件，总计 %2</source>
        <translation>%1 file(s) to update, total %2</translation>
    </message>
    <message>
        <source>用户取消</source>
        <translation>Cancelled by user</translation>
    </message>
    <message>
        <source>curl init 失败</source>
        <translation>curl init failed</translation>
    </message>
    <message>
        <source>无法创建临时文件</source>
        <translation>Cannot create temp file</translation>
    </message>
    <message>
        <source>无法启用 Windows 系统证书库: %1</source>
        <translation>Unable to enable the Windows system certificate store: %1</translation>
    </message>
    <message>
        <source>文件长度与更新清单不一致</source>
        <translation>The file size does not match the update manifest</translation>
    </message>
    <message>
        <source>下载服务器上的文件已更换</source>
        <translation>The file on the download server was replaced during the download</translation>
    </message>
    <message>
        <source>下载失败: %1</source>
        <translation>Download failed: %1</translation>
    </message>
    <message>
        <source>下载服务器返回 HTTP %1</source>
        <translation>The download server returned HTTP %1</translation>
    </message>
    <message>
        <source>文件长度校验失败</source>
        <translation>File size verification failed</translation>
    </message>
    <message>
        <source>校验失败(MD5不匹配)</source>
        <translation>Verify failed (MD5 mismatch)</translation>
    </message>
    <message>
        <source>重命名失败</source>
        <translation>Rename failed</translation>
    </message>
    <message>
        <source>重试 %1/%2: %3 - %4</source>
        <translation>Retry %1/%2: %3 - %4</translation>
    </message>
    <message>
        <source>最终失败(已重试%1次): %2 - %3</source>
        <translation>Final failure (retried %1 times): %2 - %3</translation>
    </message>
    <message>
        <source>完整安装包地址无效，必须使用 HTTPS。</source>
        <translation>The complete installer URL is invalid. HTTPS is required.</translation>
    </message>
    <message>
        <source>无法创建完整安装包临时目录。</source>
        <translation>Unable to create the temporary installer folder.</translation>
    </message>
    <message>
        <source>无法创建完整安装包临时文件。</source>
        <translation>Unable to create the temporary installer file.</translation>
    </message>
    <message>
        <source>完整安装包超过允许大小。</source>
        <translation>The complete installer exceeds the allowed size.</translation>
    </message>
    <message>
        <source>写入完整安装包临时文件失败。</source>
        <translation>Failed to write the temporary installer file.</translation>
    </message>
    <message>
        <source>完整安装包下载超时。</source>
        <translation>The complete installer download timed out.</translation>
    </message>
    <message>
        <source>完整安装包下载失败：%1</source>
        <translation>Failed to download the complete installer: %1</translation>
    </message>
    <message>
        <source>完整安装包响应无效。</source>
        <translation>The complete installer response is invalid.</translation>
    </message>
    <message>
        <source>保存完整安装包失败。</source>
        <translation>Failed to save the complete installer.</translation>
    </message>
    <message>
        <source>正在获取文件信息</source>
        <translation>Fetching file info...</translation>
    </message>
    <message>
        <source>更新过程中请暂时不要使用%1软件并保持网络畅通</source>
        <translation>Please do not use %1 during the update and keep the network connected</translation>
    </message>
    <message>
        <source>更新地址配置无效，必须使用 HTTPS。</source>
        <translation>The update URL configuration is invalid. HTTPS is required.</translation>
    </message>
    <message>
        <source>更新清单超过允许大小。</source>
        <translation>The update manifest exceeds the allowed size.</translation>
    </message>
    <message>
        <source>获取更新清单失败：%1</source>
        <translation>Failed to retrieve the update manifest: %1</translation>
    </message>
    <message>
        <source>服务器返回了空更新清单。</source>
        <translation>The server returned an empty update manifest.</translation>
    </message>
    <message>
        <source>连接成功，正在解析更新列表...</source>
        <translation>Connected, parsing update list...</translation>
    </message>
    <message>
        <source>正在更新</source>
        <translation>Updating</translation>
    </message>
    <message>
        <source>正在多线程下载，共 %1 个文件...</source>
        <translation>Downloading with multi-threads, %1 file(s) in total...</translation>
    </message>
    <message>
        <source>正在更新升级程序，请稍候...</source>
        <translation>Updating the updater. Please wait...</translation>
    </message>
    <message>
        <source>已是最新版本</source>
        <translation>Already up to date</translation>
    </message>
    <message>
        <source>没有可更新文件</source>
        <translation>No files to update</translation>
    </message>
    <message>
        <source>更新失败：%1</source>
        <translation>Update failed: %1</translation>
    </message>
    <message>
        <source>上次更新未能完成：文件 %1 正被其他程序占用。请关闭占用它的程序后重新运行更新。</source>
        <translation>The previous update could not be completed: the file %1 is in use by another program. Close that program and run the update again.</translation>
    </message>
    <message>
        <source>上次更新未能完成：文件 %1 正被 %2 占用。请关闭它后重新运行更新。</source>
        <translation>The previous update could not be completed: the file %1 is in use by %2. Close it and run the update again.</translation>
    </message>
    <message>
        <source>更新失败</source>
        <translation>Update failed</translation>
    </message>
    <message>
        <source>正在更新中,是否终止并退出?</source>
        <translation>Update in progress, stop and exit?</translation>
    </message>
    <message>
        <source>%1个文件更新失败</source>
        <translation>%1 file(s) failed to update</translation>
    </message>
    <message>
        <source>更新未完成，有 %1 个文件更新失败。请检查网络后重新更新。</source>
        <translation>The update did not complete. %1 file(s) failed. Check your network and run the update again.</translation>
    </message>
    <message>
        <source>更新完成，但未能自动启动 Vantor。请从桌面快捷方式手动打开。</source>
        <translation>The update completed, but Vantor could not start automatically. Please open it from the desktop shortcut.</translation>
    </message>
    <message>
        <source>新版升级程序启动失败，请重新运行更新。</source>
        <translation>Failed to start the new updater. Please run the update again.</translation>
    </message>
    <message>
        <source>新版升级程序未通过发布者签名校验，已停止升级。当前版本未被修改，请稍后重试。</source>
        <translation>The new updater is not signed by the publisher of this one, so the update was stopped. The current version was not modified. Try again later.</translation>
    </message>
    <message>
        <source>新版升级程序未通过校验，已停止升级。请稍后重新运行更新。</source>
        <translation>The new updater did not pass its checks, so the update was stopped. Run the update again later.</translation>
    </message>
    <message>
        <source>正在下载完整安装包</source>
        <translation>Downloading the complete installer</translation>
    </message>
    <message>
        <source>检测到旧运行环境，正在准备安全升级...</source>
        <translation>An older runtime environment was detected. Preparing a safe upgrade...</translation>
    </message>
    <message>
        <source>正在下载完整安装包：%1 / %2</source>
        <translation>Downloading the complete installer: %1 / %2</translation>
    </message>
    <message>
        <source>完整安装包下载失败：%1

当前版本未被修改，请检查网络后重试。</source>
        <translation>Failed to download the complete installer: %1

The current version was not modified. Check your network and try again.</translation>
    </message>
    <message>
        <source>完整安装包已下载并校验，但启动失败。当前版本未被修改，请重新运行更新。</source>
        <translation>The complete installer was downloaded and verified but could not be started. The current version was not modified. Run the update again.</translation>
    </message>
    <message>
        <source>下载的完整安装包未通过签名或版本校验，已停止升级。当前版本未被修改，请稍后重试。</source>
        <translation>The downloaded installer failed signature or version verification, so the upgrade was stopped. The current version was not modified. Try again later.</translation>
    </message>
    <message>
        <source>获取更新清单签名失败：%1</source>
        <translation>Failed to retrieve the update manifest signature: %1</translation>
    </message>
    <message>
        <source>更新清单签名超过允许大小。</source>
        <translation>The update manifest signature exceeds the allowed size.</translation>
    </message>
    <message>
        <source>服务器返回了空的更新清单签名。</source>
        <translation>The server returned an empty update manifest signature.</translation>
    </message>
    <message>
        <source>更新清单签名格式无效。</source>
        <translation>The update manifest signature is malformed.</translation>
    </message>
    <message>
        <source>更新清单未由受信任的密钥签名。</source>
        <translation>The update manifest is not signed by a trusted key.</translation>
    </message>
    <message>
        <source>更新清单签名无效，清单可能被篡改。</source>
        <translation>The update manifest signature is invalid; the manifest may have been tampered with.</translation>
    </message>
    <message>
        <source>更新清单缺少有效的签发时间(issued)或过期时间(expires)。</source>
        <translation>The update manifest lacks a valid issue time (issued) or expiry time (expires).</translation>
    </message>
    <message>
        <source>更新清单已过期，请稍后重试。</source>
        <translation>The update manifest has expired. Please try again later.</translation>
    </message>
    <message>
        <source>更新清单的签发时间晚于本机时间超过一天，请检查系统时间。</source>
        <translation>The update manifest was issued more than a day ahead of this computer's clock. Please check the system time.</translation>
    </message>
    <message>
        <source>更新清单比本机已接受的更旧，已拒绝回退。</source>
        <translation>The update manifest is older than one this installation has already accepted; the rollback was refused.</translation>
    </message>
    <message>
        <source>无法读取或记录本机已接受的更新清单时间。</source>
        <translation>Could not read or record the time of the newest update manifest accepted here.</translation>
    </message>
    <message>
        <source>校验失败(SHA-256不匹配)</source>
        <translation>Verify failed (SHA-256 mismatch)</translation>
    </message>
    <message>
        <source>磁盘空间不足：更新需要 %1 可用空间，安装目录所在磁盘只剩 %2。请释放空间后重新更新。</source>
        <translation>Not enough disk space: the update needs %1 free, but the installation&apos;s drive has %2 left. Free some space and run the update again.</translation>
    </message>
    <message>
        <source>正在等待 %1 关闭...</source>
        <translation>Waiting for %1 to close...</translation>
    </message>
    <message>
        <source>%1 仍在运行，正在使用需要替换的文件。当前版本未被修改，请关闭 %1 后重新运行更新。</source>
        <translation>%1 is still running and uses files the update must replace. The current version was not changed; close %1 and run the update again.</translation>
    </message>
    <message>
        <source>无法替换已安装的文件，当前版本未被修改：%1</source>
        <translation>The installed files could not be replaced; the current version was not changed: %1</translation>
    </message>
    <message>
        <source>无法写入临时文件</source>
        <translation>Cannot write the temporary file</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>提示</source>
        <translation>Info</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>是</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>否</source>
        <translation>No</translation>
    </message>
</context>
</TS>
