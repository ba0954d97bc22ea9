// The power mode of the compositor's outputs, which wlroots compositors
// (sway, labwc, wayfire) offer through zwlr_output_power_manager_v1: their
// idle daemons blank the screen by turning the outputs off (swayidle runs
// `swaymsg "output * power off"`, Raspberry Pi OS runs `wlopm --off '*'`).
// Every output off counts as a saver that runs; any output on is a plain
// no. A compositor without the manager or without outputs, outputs that
// all went away, and no connection say nothing; a power object that stays
// refused until the deadline could not answer.
//
// A power object made for an output sends that output's mode at once and
// sets nothing. The compositor gives an output's power object to one client
// at a time: while another client holds it, ours is refused (`failed`),
// and while ours lives, another client's is, so that an idle daemon's
// `wlopm --off` fails and the screen stays on. So ours is destroyed in the
// same batch of requests that makes it: the compositor makes it, sends its
// mode and destroys it before it reads another client's requests, and no
// other client ever finds it held. Only where a compositor sends no mode
// at once is the object kept, for one round trip. A refused object is
// asked for again after a short pause, a little longer each time, until
// the deadline ends the run; an output that went away (the registry says
// so) is no longer asked.
//
// The registry also tells whether a lock screen can run there at all: it
// needs the session-lock protocol, or the input inhibitor that swaylock
// 1.7 locks with. Mutter, KWin and weston offer neither.
//
// The compositor is the one that WAYLAND_DISPLAY names, found as
// libwayland finds it: an absolute path as it is, else a name in
// XDG_RUNTIME_DIR. lullprobe connects to it itself, and never takes the
// descriptor that WAYLAND_SOCKET may give: that is how a compositor hands
// a connection to a client that it started itself, and in any other
// program's environment it names a descriptor that is someone else's
// (standard output, say), where requests must never be written.
//
// Asked through libwayland-client, loaded only in a Wayland session. Its
// round trips block until the compositor answers, so this runs where the
// deadline ends it.
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include "linux_sources.hpp"

// What libwayland-client offers, as its headers declare it: a protocol's
// interfaces are described by tables that libwayland reads, and objects
// are proxies that requests are sent on and events come to.
struct wl_display;
struct wl_proxy;
struct wl_message {
	const char *name, *signature;
	const struct wl_interface **types;  // the interface of each object argument
};
struct wl_interface {
	const char *name;
	int version;
	int method_count;
	const wl_message *methods;
	int event_count;
	const wl_message *events;
};
extern "C" {
wl_display *wl_display_connect_to_fd(int fd);
void wl_display_disconnect(wl_display *display);
int wl_display_roundtrip(wl_display *display);
int wl_display_flush(wl_display *display);
wl_proxy *wl_proxy_marshal_constructor(wl_proxy *proxy, uint32_t opcode, const wl_interface *interface, ...);
wl_proxy *wl_proxy_marshal_constructor_versioned(wl_proxy *proxy, uint32_t opcode, const wl_interface *interface,
                                                 uint32_t version, ...);
void wl_proxy_marshal(wl_proxy *proxy, uint32_t opcode, ...);
int wl_proxy_add_listener(wl_proxy *proxy, void (**implementation)(void), void *data);
void wl_proxy_destroy(wl_proxy *proxy);
void wl_log_set_handler_client(void (*handler)(const char *format, va_list args));
extern const wl_interface wl_registry_interface, wl_output_interface;
}

#define WL_CALLS(_) _(wl_, display_connect_to_fd) _(wl_, display_disconnect) _(wl_, display_roundtrip) \
	_(wl_, display_flush) _(wl_, proxy_marshal_constructor) _(wl_, proxy_marshal_constructor_versioned) \
	_(wl_, proxy_marshal) _(wl_, proxy_add_listener) _(wl_, proxy_destroy) _(wl_, log_set_handler_client) \
	_(wl_, registry_interface) _(wl_, output_interface)
static struct {
	WL_CALLS(FIELD)
} wl;

// The two interfaces of the power manager's protocol (wlroots'
// wlr-output-power-management-unstable-v1, version 1), as the tables that
// libwayland reads, in the order of their opcodes:
//   zwlr_output_power_manager_v1
//     request 0 get_output_power(new_id zwlr_output_power_v1, object wl_output)
//     request 1 destroy()
//   zwlr_output_power_v1
//     request 0 set_mode(uint mode), which lullprobe never sends
//     request 1 destroy()
//     event 0 mode(uint mode): 0 off, 1 on; sent at once, and on each change
//     event 1 failed(): the object is refused, or its output went away
extern const wl_interface output_power_interface;
static const wl_interface *get_output_power_types[] = {&output_power_interface, NULL};
static const wl_interface *no_types[] = {NULL};
static const wl_message manager_requests[] = {
	{"get_output_power", "no", get_output_power_types},
	{"destroy", "", no_types},
};
static const wl_interface manager_interface = {"zwlr_output_power_manager_v1", 1, 2, manager_requests, 0, NULL};
static const wl_message power_requests[] = {{"set_mode", "u", no_types}, {"destroy", "", no_types}};
static const wl_message power_events[] = {{"mode", "u", no_types}, {"failed", "", no_types}};
const wl_interface output_power_interface = {"zwlr_output_power_v1", 1, 2, power_requests, 2, power_events};
enum { registry_bind = 0, display_get_registry = 1, manager_get_output_power = 0, power_destroy = 1 };
enum { mode_off = 0, mode_on = 1 };

// A refused power object is asked for again after this pause, doubled
// each time up to the last: a client that holds one (wlopm, as it sets a
// mode) holds it for one round trip of its own.
static const useconds_t first_pause_us = 1000, last_pause_us = 32000;

// What the compositor offers, and each output's power as it tells it: a
// mode outside the protocol's is `other`. A refused output is asked again;
// one that went away is `gone`, and no longer asked.
enum { untold, off, on, other, refused, gone };
struct output {
	wl_proxy *output, *power;
	uint32_t name;
	int state;
};
struct offered {
	wl_display *display;
	wl_proxy *registry, *manager;
	uint32_t manager_name;
	output *outputs;
	int n_outputs, no_memory, lockable, read, manager_gone;
};
static const char *const lock_protocols[] = {"ext_session_lock_manager_v1", "zwlr_input_inhibit_manager_v1"};

// The one compositor that a run asks, from ask_registry to ask_output_power.
static offered o;

// Globals are taken from the first round trip alone: an output that comes
// later would move the outputs that the power objects' events are for.
static void on_global(void *, wl_proxy *registry, uint32_t name, const char *interface, uint32_t)
{
	if (o.read)
		return;
	for (const char *lock : lock_protocols)
		o.lockable |= !strcmp(interface, lock);
	if (!strcmp(interface, manager_interface.name) && !o.manager) {
		o.manager = wl.proxy_marshal_constructor_versioned(registry, registry_bind, &manager_interface, 1, name,
		                                                    manager_interface.name, 1, NULL);
		o.manager_name = name;
		o.no_memory |= !o.manager;
	} else if (!strcmp(interface, wl.output_interface->name)) {
		output *more = (output *)realloc(o.outputs, (o.n_outputs + 1) * sizeof *more);
		if (more)
			o.outputs = more;
		wl_proxy *bound = more ? wl.proxy_marshal_constructor_versioned(registry, registry_bind,
		                  wl.output_interface, 1, name, wl.output_interface->name, 1, NULL) : NULL;
		if (bound)
			more[o.n_outputs++] = {bound, NULL, name, untold};
		else
			o.no_memory = 1;
	}
}

static void on_global_remove(void *, wl_proxy *, uint32_t name)
{
	o.manager_gone |= o.manager && name == o.manager_name;
	for (int i = 0; i < o.n_outputs; i++)
		if (o.outputs[i].name == name)
			o.outputs[i].state = gone;
}

static void on_mode(void *data, wl_proxy *, uint32_t mode)
{
	output *out = (output *)data;
	if (out->state != gone)
		out->state = mode == mode_off ? off : mode == mode_on ? on : other;
}

static void on_failed(void *data, wl_proxy *)
{
	output *out = (output *)data;
	if (out->state != gone)
		out->state = refused;
}

static const struct {
	void (*global)(void *, wl_proxy *, uint32_t, const char *, uint32_t);
	void (*global_remove)(void *, wl_proxy *, uint32_t);
} registry_listener = {on_global, on_global_remove};
static const struct {
	void (*mode)(void *, wl_proxy *, uint32_t);
	void (*failed)(void *, wl_proxy *);
} power_listener = {on_mode, on_failed};

// libwayland reports a broken connection or a protocol error on stderr;
// lullprobe prints nothing, and the answer tells.
static void quiet(const char *, va_list) {}

// A stream socket connected to the compositor that WAYLAND_DISPLAY
// (`name`) names, found as libwayland finds it: an absolute path as it is,
// else the name in XDG_RUNTIME_DIR, which must be absolute. -1 where there
// is none: no runtime folder, a path too long for a socket's address, or
// nothing listening; errno then tells.
static int connect_to(const char *name)
{
	struct sockaddr_un addr = {};
	const char *runtime = getenv("XDG_RUNTIME_DIR");
	int n;
	addr.sun_family = AF_UNIX;
	if (*name == '/')
		n = snprintf(addr.sun_path, sizeof addr.sun_path, "%s", name);
	else if (runtime && *runtime == '/')
		n = snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s", runtime, name);
	else
		return errno = ENOENT, -1;
	if (n < 0 || (size_t)n >= sizeof addr.sun_path)
		return errno = ENAMETOOLONG, -1;
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd >= 0 && connect(fd, (struct sockaddr *)&addr, sizeof addr)) {
		int error = errno;
		close(fd);
		errno = error;
		fd = -1;
	}
	return fd;
}

// Disconnecting frees every object the compositor holds for us.
static int hang_up(int answer)
{
	if (o.registry)
		wl.proxy_destroy(o.registry);
	wl.display_disconnect(o.display);
	free(o.outputs);
	return answer;
}

// The first round trip brings the registry's globals, the outputs and the
// manager among them, bound as they come, and whether the compositor can
// be locked. The registry is listened to after it for outputs that go away.
int ask_registry(int *lockable)
{
	int loaded = load("libwayland-client.so.0", RTLD_LAZY, &wl, WL_CALLS(NAME));
	if (loaded <= 0)
		return loaded < 0 ? FAILED : ABSENT;
	wl.log_set_handler_client(quiet);
	// A socket that could not be made for want of descriptors or memory is
	// a compositor that could not be asked; wl_display_connect_to_fd closes
	// the socket when it fails.
	int fd = connect_to(getenv("WAYLAND_DISPLAY"));
	if (fd < 0 || !(o.display = wl.display_connect_to_fd(fd)))
		return out_of_resources(errno) ? FAILED : ABSENT;
	// A proxy is NULL only for want of memory.
	o.registry = wl.proxy_marshal_constructor((wl_proxy *)o.display, display_get_registry, wl.registry_interface, NULL);
	if (!o.registry)
		return hang_up(FAILED);
	wl.proxy_add_listener(o.registry, (void (**)(void))&registry_listener, NULL);
	int r = wl.display_roundtrip(o.display);
	o.read = 1;
	*lockable = o.lockable;
	if (o.no_memory)
		return hang_up(FAILED);
	return r < 0 || !o.manager || !o.n_outputs ? hang_up(ABSENT) : PENDING;
}

// Asks for the power object of each output whose mode is not known yet,
// and waits one round trip for the modes. Unless `hold`, each object is
// destroyed in the same batch that makes it. -1 if the connection broke
// or memory ran out.
static int ask_modes(int hold)
{
	for (int i = 0; i < o.n_outputs; i++) {
		output *out = &o.outputs[i];
		if (out->state != untold && out->state != refused)
			continue;
		out->state = untold;
		out->power = wl.proxy_marshal_constructor(o.manager, manager_get_output_power, &output_power_interface,
		                                          NULL, out->output);
		if (!out->power)
			return o.no_memory = 1, -1;
		wl.proxy_add_listener(out->power, (void (**)(void))&power_listener, out);
		if (!hold)
			wl.proxy_marshal(out->power, power_destroy);
	}
	int r = wl.display_roundtrip(o.display);
	for (int i = 0; i < o.n_outputs; i++) {
		output *out = &o.outputs[i];
		if (!out->power)
			continue;
		if (hold)
			wl.proxy_marshal(out->power, power_destroy);
		wl.proxy_destroy(out->power);
		out->power = NULL;
	}
	wl.display_flush(o.display);
	return r;
}

// The outputs' answer once every output still there has told its mode or
// been refused: PENDING while some are refused and none is on.
static int modes_answer()
{
	int n_off = 0, n_refused = 0;
	for (int i = 0; i < o.n_outputs; i++) {
		int state = o.outputs[i].state;
		if (state == on)
			return IDLE;
		n_off += state == off;
		n_refused += state == refused;
	}
	if (n_refused)
		return PENDING;
	int n_gone = 0;
	for (int i = 0; i < o.n_outputs; i++)
		n_gone += o.outputs[i].state == gone;
	return n_off && n_off + n_gone == o.n_outputs ? RUNNING : ABSENT;
}

// The second round trip, each output's mode, asked again while some are
// refused; the deadline ends a refusal that lasts.
int ask_output_power()
{
	int answer = PENDING, hold = 0;
	for (useconds_t pause = first_pause_us; answer == PENDING && !o.manager_gone;) {
		if (ask_modes(hold) < 0)
			return hang_up(o.no_memory ? FAILED : ABSENT);
		int untold_left = 0;
		for (int i = 0; i < o.n_outputs; i++)
			untold_left |= o.outputs[i].state == untold;
		if (untold_left && !hold) {
			hold = 1;
			continue;
		}
		if ((answer = modes_answer()) == PENDING) {
			usleep(pause);
			pause = pause * 2 < last_pause_us ? pause * 2 : last_pause_us;
		}
	}
	return hang_up(answer == PENDING ? ABSENT : answer);
}
