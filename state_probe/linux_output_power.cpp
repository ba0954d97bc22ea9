// The power mode of the compositor's outputs, which wlroots compositors
// (sway, labwc, wayfire) offer through zwlr_output_power_manager_v1: their
// idle daemons blank the screen by turning the outputs off (swayidle runs
// `swaymsg "output * power off"`, Raspberry Pi OS runs `wlopm --off '*'`).
// Every output off counts as a saver that runs; any output on is a plain
// no. A compositor without the manager or without outputs, a power object
// that it refuses, and no connection say nothing.
//
// A power object made for an output sends that output's mode at once and
// sets nothing. The compositor gives an output's power object to one client
// at a time, and a client that holds one keeps the idle daemon's own from
// working (it then fails, and the screen stays on), so ours live for one
// round trip only.
//
// The registry also tells whether a lock screen can run there at all: it
// needs the session-lock protocol, or the input inhibitor that swaylock
// 1.7 locks with. Mutter, KWin and weston offer neither.
//
// Asked through libwayland-client, loaded only in a Wayland session. Its
// round trips block until the compositor answers, so this runs where the
// deadline ends it.
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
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
wl_display *wl_display_connect(const char *name);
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

#define WL_CALLS(_) _(wl_, display_connect) _(wl_, display_disconnect) _(wl_, display_roundtrip) \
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

// What the compositor offers, and each output's power as it tells it.
enum { untold, off, on, refused };
struct output {
	wl_proxy *output, *power;
	int state;
};
struct offered {
	wl_proxy *manager;
	output *outputs;
	int n_outputs, no_memory, lockable;
};
static const char *const lock_protocols[] = {"ext_session_lock_manager_v1", "zwlr_input_inhibit_manager_v1"};

static void on_global(void *data, wl_proxy *registry, uint32_t name, const char *interface, uint32_t)
{
	offered *o = (offered *)data;
	for (const char *lock : lock_protocols)
		o->lockable |= !strcmp(interface, lock);
	if (!strcmp(interface, manager_interface.name) && !o->manager)
		o->manager = wl.proxy_marshal_constructor_versioned(registry, registry_bind, &manager_interface, 1, name,
		                                                     manager_interface.name, 1, NULL);
	else if (!strcmp(interface, wl.output_interface->name)) {
		output *more = (output *)realloc(o->outputs, (o->n_outputs + 1) * sizeof *more);
		if (more)
			o->outputs = more;
		wl_proxy *bound = more ? wl.proxy_marshal_constructor_versioned(registry, registry_bind,
		                  wl.output_interface, 1, name, wl.output_interface->name, 1, NULL) : NULL;
		if (bound)
			more[o->n_outputs++] = {bound, NULL, untold};
		else
			o->no_memory = 1;
	}
}

static void on_global_remove(void *, wl_proxy *, uint32_t) {}

static void on_mode(void *data, wl_proxy *, uint32_t mode)
{
	((output *)data)->state = mode == mode_off ? off : mode == mode_on ? on : refused;
}

static void on_failed(void *data, wl_proxy *) { ((output *)data)->state = refused; }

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

// The first round trip brings the registry's globals, the outputs and the
// manager among them, bound as they come; the second, each output's mode.
// The registry is not listened to after the first: an output that comes
// later would move the outputs that the power objects' events are for.
static int ask(wl_display *display, offered *o)
{
	// A proxy is NULL only for want of memory.
	wl_proxy *registry = wl.proxy_marshal_constructor((wl_proxy *)display, display_get_registry,
	                                                  wl.registry_interface, NULL);
	if (!registry)
		return FAILED;
	wl.proxy_add_listener(registry, (void (**)(void))&registry_listener, o);
	int r = wl.display_roundtrip(display);
	wl.proxy_destroy(registry);
	if (o->no_memory)
		return FAILED;
	if (r < 0 || !o->manager || !o->n_outputs)
		return ABSENT;
	for (int i = 0; i < o->n_outputs; i++) {
		output *out = &o->outputs[i];
		out->power = wl.proxy_marshal_constructor(o->manager, manager_get_output_power, &output_power_interface,
		                                          NULL, out->output);
		if (!out->power)
			return FAILED;
		wl.proxy_add_listener(out->power, (void (**)(void))&power_listener, out);
	}
	r = wl.display_roundtrip(display);
	for (int i = 0; i < o->n_outputs; i++) {
		wl.proxy_marshal(o->outputs[i].power, power_destroy);
		wl.proxy_destroy(o->outputs[i].power);
	}
	wl.display_flush(display);
	if (r < 0)
		return ABSENT;

	int all_off = 1;
	for (int i = 0; i < o->n_outputs; i++) {
		if (o->outputs[i].state == on)
			return IDLE;
		all_off &= o->outputs[i].state == off;
	}
	return all_off ? RUNNING : ABSENT;
}

int ask_output_power(int *lockable)
{
	int loaded = load("libwayland-client.so.0", RTLD_LAZY, &wl, WL_CALLS(NAME));
	if (loaded <= 0)
		return loaded < 0 ? FAILED : ABSENT;
	wl.log_set_handler_client(quiet);
	// A socket that could not be made for want of descriptors or memory is
	// a compositor that could not be asked.
	wl_display *display = wl.display_connect(NULL);
	if (!display)
		return out_of_resources(errno) ? FAILED : ABSENT;
	offered o = {};
	int answer = ask(display, &o);
	// Disconnecting frees every object the compositor holds for us.
	wl.display_disconnect(display);
	free(o.outputs);
	*lockable = o.lockable;
	return answer;
}
