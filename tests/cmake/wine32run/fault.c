/* Executes an invalid instruction, as the emulator now and then makes a valid one look. */
#include <stdio.h>
#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command, int show)
{
    (void)instance;
    (void)previous;
    (void)command;
    (void)show;
    puts("fault: before");
    fflush(stdout);
    __asm__ volatile("ud2");
    return 0;
}
