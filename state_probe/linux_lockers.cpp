// The lock screens of the wlroots compositors, which tell no one that they
// are up: swaylock, gtklock, waylock and hyprlock set no LockedHint, own no
// bus name, and no protocol shows them without locking or grabbing input
// itself. Their process does: while one of them runs as the caller's user,
// on the caller's compositor (the same WAYLAND_DISPLAY and XDG_RUNTIME_DIR
// in its environment), a lock screen is up. None says nothing.
//
// It cannot see a locker of another name, nor a locker that crashed and
// left the compositor locked; there the outputs' power tells what it can.
// Each process's name is read first, and its environment only for a name
// that matches. A zombie keeps its name but has no environment left.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include "linux_sources.hpp"

static const char *const known_lockers[] = {"swaylock", "gtklock", "waylock", "hyprlock"};

// Whether the process `pid` is named as a known locker. This is read for
// every process, so with open and read rather than stdio.
static int named_as_locker(long pid)
{
	char path[64], comm[32];
	snprintf(path, sizeof path, "/proc/%ld/comm", pid);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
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

// Whether the process `pid` belongs to the user `uid`.
static int owned_by(long pid, uid_t uid)
{
	char path[64];
	struct stat st;
	snprintf(path, sizeof path, "/proc/%ld", pid);
	return !stat(path, &st) && st.st_uid == uid;
}

// The value in `entry` ("NAME=value") if it sets `var` ("NAME="), else NULL.
static const char *value_of(const char *entry, const char *var)
{
	size_t n = strlen(var);
	return strncmp(entry, var, n) ? NULL : entry + n;
}

// Whether the environment of the process `pid` names our compositor's
// socket, as libwayland finds it: WAYLAND_DISPLAY in XDG_RUNTIME_DIR.
static int on_our_compositor(long pid)
{
	const char *display = getenv("WAYLAND_DISPLAY"), *runtime = getenv("XDG_RUNTIME_DIR"), *v;
	char path[64];
	snprintf(path, sizeof path, "/proc/%ld/environ", pid);
	FILE *f = fopen(path, "re");
	if (!f)
		return 0;
	int same_display = 0, same_runtime = !runtime;
	char *entry = NULL;
	size_t size = 0;
	while (getdelim(&entry, &size, '\0', f) > 0)
		if ((v = value_of(entry, "WAYLAND_DISPLAY=")))
			same_display = display && !strcmp(v, display);
		else if ((v = value_of(entry, "XDG_RUNTIME_DIR=")))
			same_runtime = runtime && !strcmp(v, runtime);
	free(entry);
	fclose(f);
	return same_display && same_runtime;
}

int ask_lockers()
{
	DIR *proc = opendir("/proc");
	if (!proc)
		return ABSENT;
	int answer = ABSENT;
	uid_t uid = getuid();
	for (struct dirent *e; answer == ABSENT && (e = readdir(proc));) {
		char *end;
		long pid = strtol(e->d_name, &end, 10);
		if (pid > 0 && !*end && named_as_locker(pid) && owned_by(pid, uid) && on_our_compositor(pid))
			answer = RUNNING;
	}
	closedir(proc);
	return answer;
}
