// The lock screens of the wlroots compositors, which tell no one that they
// are up: swaylock, gtklock, waylock and hyprlock set no LockedHint, own no
// bus name, and no protocol shows them without locking or grabbing input
// itself. Their process does: while one of them runs as the caller's user,
// on the caller's compositor (the same WAYLAND_DISPLAY and XDG_RUNTIME_DIR
// in its environment), a lock screen is up. None says nothing.
//
// It cannot see a locker of another name, nor a locker that crashed and
// left the compositor locked; there the outputs' power tells what it can.
//
// Each process is looked at in the order of cost: its owner (one stat),
// then its name, then, for a locker's name alone, its environment. A
// zombie keeps its name but has no environment left.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include "linux_sources.hpp"

static const char *const known_lockers[] = {"swaylock", "gtklock", "waylock", "hyprlock"};

// Opens `file` of the process `pid` (a folder in /proc, open as `proc`).
static int open_of(int proc, const char *pid, const char *file)
{
	char path[sizeof ((dirent *)0)->d_name + 16];
	snprintf(path, sizeof path, "%s/%s", pid, file);
	return openat(proc, path, O_RDONLY | O_CLOEXEC);
}

// These say 1 for yes, 0 for no (also for a process that has ended), and
// -1 when the process could not be read for want of descriptors or memory.

// Whether the process is named as a known locker.
static int named_as_locker(int proc, const char *pid)
{
	char comm[32];
	int fd = open_of(proc, pid, "comm");
	if (fd < 0)
		return out_of_resources(errno) ? -1 : 0;
	ssize_t n = read(fd, comm, sizeof comm - 1);
	close(fd);
	if (n <= 0)
		return 0;
	comm[n] = 0;
	comm[strcspn(comm, "\n")] = 0;
	for (const char *name : known_lockers)
		if (!strcmp(comm, name))
			return 1;
	return 0;
}

// The value in `entry` ("NAME=value") if it sets `var` ("NAME="), else NULL.
static const char *value_of(const char *entry, const char *var)
{
	size_t n = strlen(var);
	return strncmp(entry, var, n) ? NULL : entry + n;
}

// Whether the environment of the process names our compositor's socket, as
// libwayland finds it: WAYLAND_DISPLAY in XDG_RUNTIME_DIR.
static int on_our_compositor(int proc, const char *pid)
{
	const char *display = getenv("WAYLAND_DISPLAY"), *runtime = getenv("XDG_RUNTIME_DIR"), *v;
	int fd = open_of(proc, pid, "environ");
	FILE *f = fd < 0 ? NULL : fdopen(fd, "r");
	if (!f) {
		int starved = out_of_resources(errno);
		if (fd >= 0)
			close(fd);
		return starved ? -1 : 0;
	}
	int same_display = 0, same_runtime = !runtime;
	char *entry = NULL;
	size_t size = 0;
	while (getdelim(&entry, &size, '\0', f) > 0)
		if ((v = value_of(entry, "WAYLAND_DISPLAY=")))
			same_display = display && !strcmp(v, display);
		else if ((v = value_of(entry, "XDG_RUNTIME_DIR=")))
			same_runtime = runtime && !strcmp(v, runtime);
	int starved = ferror(f) && out_of_resources(errno);
	free(entry);
	fclose(f);
	return starved ? -1 : same_display && same_runtime;
}

int ask_lockers()
{
	DIR *dir = opendir("/proc");
	if (!dir)
		return out_of_resources(errno) ? FAILED : ABSENT;
	int proc = dirfd(dir), answer = ABSENT;
	uid_t uid = getuid();
	struct stat st;
	for (struct dirent *e; answer != RUNNING && (e = readdir(dir));) {
		const char *pid = e->d_name;
		if (*pid < '1' || *pid > '9' || fstatat(proc, pid, &st, 0) || st.st_uid != uid)
			continue;
		int r = named_as_locker(proc, pid);
		if (r > 0)
			r = on_our_compositor(proc, pid);
		if (r)
			answer = r > 0 ? RUNNING : FAILED;
	}
	closedir(dir);
	return answer;
}
