// logind, on the system bus: whether the user's display session is locked.
// Lockers set the session's LockedHint while their lock screen is up
// (xss-lock, GNOME Shell, KDE's locker), as logind's Lock asks them to.
//
// The session asked is the user's display session, whose screen it is: the
// Display property of the user's object, /org/freedesktop/login1/user/_<uid>
// in logind's documented interface. That holds for a caller outside that
// session too, such as a cron job or an SSH login, whose own session (if
// any) is not the graphical one; logind's "self" and "auto" objects are the
// caller's own user and session, so they do not fit there. Two round trips,
// one after the other: the user's Display, then that session's LockedHint.
//
// A true hint counts as a saver that runs; false says nothing (swaylock,
// xautolock and a plain xscreensaver never set it), and so does every error,
// as a name without an owner does: no logind, a user who is not logged in
// (no such object), no display session (a Display of "/", which has no
// LockedHint). An error's body is a string, which no read below takes.
#include <stdio.h>
#include <unistd.h>
#include "linux_sources.hpp"

// Each reply's answer goes where ask_logind was told to put it.
static int on_locked_hint(sd_bus_message *m, void *userdata, sd_bus_error *)
{
	int locked = 0;
	*(int *)userdata = sd.message_read(m, "v", "b", &locked) > 0 && locked ? RUNNING : ABSENT;
	return 0;
}

static int on_display(sd_bus_message *m, void *userdata, sd_bus_error *)
{
	const char *id, *path;
	if (sd.message_read(m, "v", "(so)", &id, &path) <= 0 ||
	    call(system_bus, "org.freedesktop.login1", path, "org.freedesktop.DBus.Properties", "Get",
	         on_locked_hint, userdata, "org.freedesktop.login1.Session", "LockedHint") < 0)
		*(int *)userdata = ABSENT;
	return 0;
}

void ask_logind(int *answer)
{
	char user[64];
	snprintf(user, sizeof user, "/org/freedesktop/login1/user/_%u", (unsigned)getuid());
	if (!system_bus)
		*answer = system_unasked;
	else if (call(system_bus, "org.freedesktop.login1", user, "org.freedesktop.DBus.Properties", "Get",
	              on_display, answer, "org.freedesktop.login1.User", "Display") < 0)
		*answer = ABSENT;
}
