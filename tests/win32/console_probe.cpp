// Test helper: looks at the console of a running program found by its
// executable name.
//   console_probe read NAME          prints the console buffer's width, then
//                                    its rows (UTF-8, trailing blanks and
//                                    trailing empty rows dropped)
//   console_probe wait-exit NAME S   waits up to S seconds until no such
//                                    program runs
// Exit status 0 on success; 1 still running (wait-exit); 2 no such program
// (read); 3 its console could not be read.
#include <windows.h>
#include <tlhelp32.h>
#include <wchar.h>
#include <stdlib.h>

static DWORD find_process(const wchar_t *name)
{
	HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
	PROCESSENTRY32W pe;
	pe.dwSize = sizeof pe;
	DWORD pid = 0;
	for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe))
		if (_wcsicmp(pe.szExeFile, name) == 0)
			pid = pe.th32ProcessID;
	CloseHandle(snap);
	return pid;
}

static void write_utf8(HANDLE out, const wchar_t *text, int length)
{
	char buf[4096];
	int n = WideCharToMultiByte(CP_UTF8, 0, text, length, buf, sizeof buf, NULL, NULL);
	DWORD written;
	WriteFile(out, buf, n, &written, NULL);
}

static int read_console(DWORD pid)
{
	HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
	FreeConsole();
	if (!AttachConsole(pid))
		return 3;
	HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
	                            FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
	CONSOLE_SCREEN_BUFFER_INFO info;
	if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info))
		return 3;

	int width = info.dwSize.X, rows = info.dwSize.Y, last = -1;
	wchar_t *buffer = (wchar_t *)calloc((size_t)width * rows, sizeof *buffer);
	int *lengths = (int *)calloc(rows, sizeof *lengths);
	for (int y = 0; y < rows; y++) {
		wchar_t *row = buffer + (size_t)y * width;
		DWORD n = 0;
		COORD at = {0, (SHORT)y};
		ReadConsoleOutputCharacterW(screen, row, width, at, &n);
		while (n > 0 && row[n - 1] == L' ')
			n--;
		lengths[y] = n;
		if (n)
			last = y;
	}
	char head[32];
	DWORD written;
	WriteFile(out, head, wsprintfA(head, "%d\n", width), &written, NULL);
	for (int y = 0; y <= last; y++) {
		write_utf8(out, buffer + (size_t)y * width, lengths[y]);
		write_utf8(out, L"\n", 1);
	}
	FreeConsole();
	return 0;
}

int wmain(int argc, wchar_t **argv)
{
	if (argc == 3 && wcscmp(argv[1], L"read") == 0) {
		DWORD pid = find_process(argv[2]);
		return pid ? read_console(pid) : 2;
	}
	if (argc == 4 && wcscmp(argv[1], L"wait-exit") == 0) {
		DWORD pid = find_process(argv[2]);
		HANDLE process = pid ? OpenProcess(SYNCHRONIZE, FALSE, pid) : NULL;
		if (!process)
			return 0;
		return WaitForSingleObject(process, 1000 * _wtoi(argv[3])) == WAIT_OBJECT_0 ? 0 : 1;
	}
	return 64;
}
