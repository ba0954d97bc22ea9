// The mount namespace of the test programs that show a command what the
// machine must not (isolate, manager_namespace): entered as root directly,
// and by anyone else inside a user namespace of their own.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

static int write_file(const char *file, const char *text)
{
	int fd = open(file, O_WRONLY | O_CLOEXEC);
	int ok = fd >= 0 && write(fd, text, strlen(text)) == (ssize_t)strlen(text);
	if (fd >= 0)
		close(fd);
	return ok ? 0 : -1;
}

// What the kernel's settings say about user namespaces, for the message.
static void print_userns_settings(void)
{
	const char *files[] = {"/proc/sys/kernel/unprivileged_userns_clone", "/proc/sys/user/max_user_namespaces",
	                       "/proc/sys/kernel/apparmor_restrict_unprivileged_userns"};
	for (const char *file : files) {
		char value[32] = "";
		FILE *f = fopen(file, "r");
		if (!f)
			continue;
		if (fgets(value, sizeof value, f))
			value[strcspn(value, "\n")] = 0;
		fclose(f);
		fprintf(stderr, "; %s is %s", file + strlen("/proc/sys/"), value);
	}
}

// Enters a mount namespace of its own, whose mounts nothing outside sees:
// as root directly, otherwise in a new user namespace that maps the caller's
// uid and gid to themselves (setgroups denied, as the kernel requires before
// an unprivileged gid map). With `as_uid` (not -1) it is always a user
// namespace, in which the caller's uid and gid show as `as_uid`: as root,
// that makes a user without root's powers there once the command is
// exec'd, for the programs that refuse to run as root, while the machine
// still sees root. Returns 0, or -1 after saying why on stderr.
static int enter_mount_namespace(const char *program, long as_uid = -1)
{
	uid_t uid = getuid();
	gid_t gid = getgid();
	if (uid == 0 && as_uid < 0) {
		if (unshare(CLONE_NEWNS)) {
			fprintf(stderr, "%s: a mount namespace is not permitted here: %s\n", program, strerror(errno));
			return -1;
		}
	} else {
		unsigned inside = as_uid < 0 ? (unsigned)uid : (unsigned)as_uid;
		char map[64];
		if (unshare(CLONE_NEWUSER | CLONE_NEWNS)) {
			fprintf(stderr, "%s: a user namespace is not permitted here: %s", program, strerror(errno));
			print_userns_settings();
			fprintf(stderr, "\n");
			return -1;
		}
		snprintf(map, sizeof map, "%u %u 1", inside, (unsigned)uid);
		int ok = !write_file("/proc/self/setgroups", "deny") && !write_file("/proc/self/uid_map", map);
		snprintf(map, sizeof map, "%u %u 1", as_uid < 0 ? (unsigned)gid : inside, (unsigned)gid);
		if (!ok || write_file("/proc/self/gid_map", map)) {
			fprintf(stderr, "%s: cannot map uid %u and gid %u in a user namespace: %s\n",
			        program, (unsigned)uid, (unsigned)gid, strerror(errno));
			return -1;
		}
	}
	if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL)) {
		fprintf(stderr, "%s: cannot make the mounts private: %s\n", program, strerror(errno));
		return -1;
	}
	return 0;
}
