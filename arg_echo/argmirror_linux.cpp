// argmirror: shows its program path and first argument, then holds its
// terminal open until the terminal is closed or the process is ended.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	// A reader that has gone away must not end the hold; SIGHUP, SIGINT,
	// SIGQUIT and SIGTERM keep their default action, which ends it.
	signal(SIGPIPE, SIG_IGN);

	printf("argv[0] = \"%s\"\n", argv[0]);
	if (argc >= 2)
		printf("argv[1] = \"%s\"\n", argv[1]);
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
