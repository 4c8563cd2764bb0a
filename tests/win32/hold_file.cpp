// Test helper: holds a file open as an indexer or a virus scanner does (read access, others may read it but
// neither write, rename nor delete it) until it is ended. Prints "held" once the file is open.
// Usage: vesk-test-hold-file PATH  Exit code 1 when the file cannot be opened.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) {
        std::fwprintf(stderr, L"usage: vesk-test-hold-file PATH\n");
        return 2;
    }
    const HANDLE file
        = ::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fwprintf(stderr, L"vesk-test-hold-file: %ls: error %lu\n", argv[1], ::GetLastError());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    // Until the test ends this process; the system closes the handle then.
    for (;;) {
        ::Sleep(INFINITE);
    }
}
