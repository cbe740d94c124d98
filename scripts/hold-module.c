/* A stand-in for a DAW that has a plug-in loaded, for scripts/installer-check.sh: loads the
 * DLL given, writes the file READY, and keeps the DLL loaded until the file STOP exists
 * (at most a minute).
 *   hold-module.exe DLL READY STOP */
#include <stdio.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return 2;
    HMODULE module = LoadLibraryW(argv[1]);
    if (!module) return 1;
    FILE* ready = _wfopen(argv[2], L"w");
    if (!ready) return 1;
    fclose(ready);
    for (int i = 0; i < 600 && GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
    FreeLibrary(module);
    return 0;
}
