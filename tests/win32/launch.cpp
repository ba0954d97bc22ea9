// Test helper: starts a program with an exact command line (its only
// argument), copies the program's standard output to its own, and when a
// byte arrives on (or end of) its standard input, ends the program from
// outside. Exit status 0: the program was still running until it was ended;
// 3: it had ended by itself; 4: it could not be started.
#include <windows.h>

static HANDLE child_out;

static DWORD WINAPI copy_output(void *)
{
	HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
	char buf[4096];
	DWORD n, written;
	while (ReadFile(child_out, buf, sizeof buf, &n, NULL) && n)
		WriteFile(out, buf, n, &written, NULL);
	return 0;
}

int wmain(int argc, wchar_t **argv)
{
	if (argc != 2)
		return 64;

	SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
	HANDLE out_write;
	if (!CreatePipe(&child_out, &out_write, &inherit, 0))
		return 4;
	SetHandleInformation(child_out, HANDLE_FLAG_INHERIT, 0);

	STARTUPINFOW si = {};
	si.cb = sizeof si;
	si.dwFlags = STARTF_USESTDHANDLES;
	si.hStdInput = NULL;
	si.hStdOutput = out_write;
	si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
	PROCESS_INFORMATION pi;
	// No console window: the output goes to the pipe, and windows left
	// behind would be mistaken for those of other cases.
	if (!CreateProcessW(NULL, argv[1], NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi))
		return 4;
	CloseHandle(out_write);
	HANDLE copier = CreateThread(NULL, 0, copy_output, NULL, 0, NULL);

	char go;
	DWORD n;
	ReadFile(GetStdHandle(STD_INPUT_HANDLE), &go, 1, &n, NULL);

	bool running = WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT;
	TerminateProcess(pi.hProcess, 1);
	WaitForSingleObject(pi.hProcess, INFINITE);
	WaitForSingleObject(copier, 10000);
	return running ? 0 : 3;
}
