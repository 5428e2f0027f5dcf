/* A library for a program to keep loaded. */
__declspec(dllexport) int vantor_sample_library(void)
{
    return 1;
}
