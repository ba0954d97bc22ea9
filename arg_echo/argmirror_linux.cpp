// argmirror: shows its program path and first argument, then holds its
// terminal open until the terminal is closed or the process is ended.
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

// Writes s so that a person at a terminal sees every control character in it
// instead of the terminal obeying it, in the caret notation of cat -v: ^[ for
// ESC, ^M for a carriage return, ^J for a line feed, ^? for DEL, and M-^[ for
// the C1 control U+009B. Everything else is written as it is.
static void show(const char *s)
{
	mbstate_t state = {};
	size_t left = strlen(s);
	while (left) {
		wchar_t c;
		size_t n = mbrtowc(&c, s, left, &state);
		if (n == (size_t)-1 || n == (size_t)-2) {
			// Not a character in this locale: the byte as it is.
			memset(&state, 0, sizeof state);
			n = 1;
			fwrite(s, 1, 1, stdout);
		} else if (c < 0x20 || c == 0x7f) {
			printf("^%c", (int)(c ^ 0x40));
		} else if (c >= 0x80 && c <= 0x9f) {
			printf("M-^%c", (int)((c - 0x80) ^ 0x40));
		} else {
			fwrite(s, 1, n, stdout);
		}
		s += n;
		left -= n;
	}
}

static void show_line(const char *label, const char *arg)
{
	printf("%s = \"", label);
	show(arg);
	fputs("\"\n", stdout);
}

int main(int argc, char **argv)
{
	// A reader that has gone away must not end the hold; SIGHUP, SIGINT,
	// SIGQUIT and SIGTERM keep their default action, which ends it.
	signal(SIGPIPE, SIG_IGN);

	// A file or pipe gets the bytes exactly; a terminal would act on the
	// control characters that a file name may hold, and show a lie.
	if (isatty(STDOUT_FILENO)) {
		setlocale(LC_CTYPE, "");
		show_line("argv[0]", argv[0]);
		if (argc >= 2)
			show_line("argv[1]", argv[1]);
	} else {
		printf("argv[0] = \"%s\"\n", argv[0]);
		if (argc >= 2)
			printf("argv[1] = \"%s\"\n", argv[1]);
	}
	// glibc fixes a stream's orientation at its first use, so stdout, now
	// byte oriented, would refuse wprintf. The fixed lines are plain ASCII,
	// so their narrow form is the same bytes, written on the same stream
	// and therefore in order.
	fputs("\n", stdout);
	fputs("Push close button...\n", stdout);
	// A terminal gets each line at once, but a file or pipe is buffered and
	// the hold never ends by itself: without this the report would be lost.
	fflush(stdout);
	for (;;)
		pause();
}
