// isolate [--run-user DIR [--foreign]] [--hide FILE]... [--tmpfs DIR]...
//         [--bind FILE TARGET]... [--as-user UID] -- COMMAND...
// Runs COMMAND in a mount namespace of its own, which shows it what the
// machine must not, and changes nothing outside:
//   --run-user DIR  a tmpfs over /run/user, which hides the machine's own
//                   folders, and DIR at /run/user/<uid>
//   --foreign       that folder, with DIR's files, shows as another user's
//   --hide FILE     /dev/null in the place of FILE, as if its package were
//                   not installed
//   --tmpfs DIR     an empty tmpfs (mode 1777) over DIR
//   --bind FILE TARGET  FILE in the place of TARGET (a test's own
//                   /etc/passwd or /etc/shadow, say)
//   --as-user UID   COMMAND runs as UID, in a user namespace even as root,
//                   where it has no powers over the machine: for the
//                   programs that refuse root (sway). The machine still sees
//                   the caller's uid.
// As root the namespace is a mount namespace alone. Anyone else gets it
// inside a user namespace of their own, in which they keep their uid and
// gid, and in which what the machine's other users own shows as nobody's.
// Exits with 77, saying why on stderr, where such a namespace is not
// permitted; prints nothing otherwise.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mount_namespace.hpp"

enum { not_permitted = 77, usage = 2 };

static int mounted(const char *what, const char *source, const char *target, const char *type,
                   unsigned long flags, const char *options)
{
	if (!mount(source, target, type, flags, options))
		return 0;
	fprintf(stderr, "isolate: %s at %s is not permitted here: %s\n", what, target, strerror(errno));
	return -1;
}

// A folder that shows as another user's, at `at`, holding `dir`'s files:
// an overlay whose upper layer is an empty folder of another user's and
// whose lower layer is `dir`. As root that is a tmpfs mounted for uid 1; in
// a user namespace a new devpts instance, whose root belongs to the
// machine's root, who is nobody there. The overlay is read-only and
// shows `dir`'s sockets, which are reached through the bind mounts made on
// them afterwards.
static int show_as_foreign(const char *dir, const char *at, const char *scratch)
{
	char top[4096], options[8300];
	snprintf(top, sizeof top, "%s/.foreign", scratch);
	if (mkdir(top, 0755) && errno != EEXIST)
		return -1;
	if (getuid() == 0 ? mounted("a tmpfs of another user", "tmpfs", top, "tmpfs", 0, "uid=1,gid=1,mode=755")
	                  : mounted("a devpts instance", "devpts", top, "devpts", 0, "newinstance"))
		return -1;
	snprintf(options, sizeof options, "lowerdir=%s:%s", top, dir);
	return mounted("an overlay", "overlay", at, "overlay", 0, options);
}

int main(int argc, char **argv)
{
	const char *run_user = NULL;
	long as_uid = -1;
	int foreign = 0, i;
	for (i = 1; i < argc && strcmp(argv[i], "--"); i++)
		if (!strcmp(argv[i], "--foreign"))
			foreign = 1;
		else if (i + 1 < argc && !strcmp(argv[i], "--run-user"))
			run_user = argv[++i];
		else if (i + 1 < argc && (!strcmp(argv[i], "--hide") || !strcmp(argv[i], "--tmpfs")))
			i++;
		else if (i + 2 < argc && !strcmp(argv[i], "--bind"))
			i += 2;
		else if (i + 1 < argc && !strcmp(argv[i], "--as-user"))
			as_uid = atol(argv[++i]);
		else
			break;
	if (i + 1 >= argc || strcmp(argv[i], "--")) {
		fprintf(stderr, "usage: isolate [--run-user DIR [--foreign]] [--hide FILE]... [--tmpfs DIR]... "
		                "[--bind FILE TARGET]... [--as-user UID] -- COMMAND...\n");
		return usage;
	}
	char **command = argv + i + 1;

	if (enter_mount_namespace("isolate", as_uid))
		return not_permitted;
	if (run_user) {
		char folder[64], bus[128], socket[4096];
		snprintf(folder, sizeof folder, "/run/user/%u", (unsigned)getuid());
		if (mounted("a tmpfs", "tmpfs", "/run/user", "tmpfs", 0, "mode=755"))
			return not_permitted;
		if (mkdir(folder, 0700)) {
			fprintf(stderr, "isolate: %s: %s\n", folder, strerror(errno));
			return not_permitted;
		}
		if (!foreign) {
			if (mounted("a bind mount", run_user, folder, NULL, MS_BIND, NULL))
				return not_permitted;
		} else {
			// The bus socket is reached through a bind mount of its own
			// over the overlay's copy of it.
			snprintf(bus, sizeof bus, "%s/bus", folder);
			snprintf(socket, sizeof socket, "%s/bus", run_user);
			if (show_as_foreign(run_user, folder, "/run/user"))
				return not_permitted;
			if (access(socket, F_OK) == 0 && mounted("a bind mount", socket, bus, NULL, MS_BIND, NULL))
				return not_permitted;
		}
	}
	for (int j = 1; j < i; j++) {
		if (!strcmp(argv[j], "--hide") && mounted("a bind mount", "/dev/null", argv[j + 1], NULL, MS_BIND, NULL))
			return not_permitted;
		if (!strcmp(argv[j], "--tmpfs") &&
		    mounted("a tmpfs", "tmpfs", argv[j + 1], "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"))
			return not_permitted;
		if (!strcmp(argv[j], "--bind") && mounted("a bind mount", argv[j + 1], argv[j + 2], NULL, MS_BIND, NULL))
			return not_permitted;
	}
	execvp(command[0], command);
	fprintf(stderr, "isolate: %s: %s\n", command[0], strerror(errno));
	return 127;
}
