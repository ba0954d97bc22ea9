// Test helper: reads a program's version resource the way Explorer's
// Properties dialog does, through GetFileVersionInfoW and VerQueryValueW.
//   version_info FILE
// Prints "Fixed=A.B.C.D" for the fixed file version, then NAME=VALUE for
// each string of the U.S. English, Unicode table, in UTF-8. Exit status 1
// if the file has no version resource.
#include <windows.h>
#include <stdio.h>

static void print_utf8(const wchar_t *name, const wchar_t *value)
{
	char buf[1024];
	WideCharToMultiByte(CP_UTF8, 0, value, -1, buf, sizeof buf, NULL, NULL);
	char key[64];
	WideCharToMultiByte(CP_UTF8, 0, name, -1, key, sizeof key, NULL, NULL);
	printf("%s=%s\n", key, buf);
}

int wmain(int argc, wchar_t **argv)
{
	if (argc != 2)
		return 64;
	DWORD handle, size = GetFileVersionInfoSizeW(argv[1], &handle);
	static char data[65536];
	if (!size || size > sizeof data || !GetFileVersionInfoW(argv[1], 0, size, data))
		return 1;

	VS_FIXEDFILEINFO *fixed;
	UINT length;
	if (!VerQueryValueW(data, L"\\", (void **)&fixed, &length))
		return 1;
	printf("Fixed=%lu.%lu.%lu.%lu\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
	       HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));

	const wchar_t *names[] = {L"FileDescription", L"ProductName", L"CompanyName", L"LegalCopyright",
	                          L"OriginalFilename", L"InternalName", L"FileVersion", L"ProductVersion"};
	for (const wchar_t *name : names) {
		wchar_t query[128];
		wchar_t *value;
		swprintf(query, 128, L"\\StringFileInfo\\040904B0\\%ls", name);
		if (VerQueryValueW(data, query, (void **)&value, &length))
			print_utf8(name, value);
	}
	return 0;
}
