// Starts a program, the user's service manager, as on a machine booted with
// systemd, without touching the machine's own /run: moves itself into the
// given cgroups (the manager's own, made for it), then into a mount
// namespace of its own (as a user other than root, inside a user namespace
// that maps the user to itself, which permits the mounts), puts a tmpfs over
// /run with /run/systemd/system (what tells systemd that the machine was
// booted with it), /run/systemd/seats (what a booted desktop has) and
// /run/user/<uid>, the user's own, where RUNTIME is bound, and execs the
// program.
//   manager_namespace RUNTIME [CGROUP...] -- PROGRAM [ARG...]
// Exits with 77, saying why, where the machine does not permit this.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mount_namespace.hpp"

static int fail(const char *what, const char *path)
{
	fprintf(stderr, "manager_namespace: %s %s: %s\n", what, path, strerror(errno));
	return 77;
}

int main(int argc, char **argv)
{
	int program = 2;
	while (program < argc && strcmp(argv[program], "--"))
		program++;
	if (argc < 2 || program + 1 >= argc) {
		fprintf(stderr, "usage: manager_namespace RUNTIME [CGROUP...] -- PROGRAM [ARG...]\n");
		return 64;
	}
	char path[4096];
	for (int i = 2; i < program; i++) {
		snprintf(path, sizeof path, "%s/cgroup.procs", argv[i]);
		if (write_file(path, "0\n"))
			return fail("cannot join the cgroup", argv[i]);
	}

	uid_t uid = getuid();
	if (enter_mount_namespace("manager_namespace"))
		return 77;
	if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755"))
		return fail("cannot mount a tmpfs on", "/run");
	snprintf(path, sizeof path, "/run/user/%u", uid);
	const char *folders[] = {"/run/systemd", "/run/systemd/system", "/run/systemd/seats", "/run/user"};
	for (const char *f : folders)
		if (mkdir(f, 0755))
			return fail("cannot make", f);
	if (mkdir(path, 0700) || mount(argv[1], path, NULL, MS_BIND, NULL))
		return fail("cannot bind the runtime folder at", path);

	execvp(argv[program + 1], argv + program + 1);
	fprintf(stderr, "manager_namespace: %s: %s\n", argv[program + 1], strerror(errno));
	return 127;
}
