// hold_output_power
// Takes the power object (zwlr_output_power_v1) of the first output that
// the compositor of WAYLAND_DISPLAY announces, and holds it until stdin
// ends: wlroots gives each output's power object to one client at a time,
// so meanwhile every other client's is refused. Prints "holding" once the
// compositor has given it the object and its mode, or says on stderr why
// not and exits 1.
//
// The protocol's interfaces are described in output_power_protocol.hpp.
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <wayland-client.h>

#include "output_power_protocol.hpp"

static struct wl_proxy *manager, *output;
static int told, failed;

static void global(void *, struct wl_registry *registry, uint32_t name, const char *interface, uint32_t)
{
	if (!strcmp(interface, zwlr_output_power_manager_v1_interface.name))
		manager = (struct wl_proxy *)wl_registry_bind(registry, name, &zwlr_output_power_manager_v1_interface, 1);
	if (!strcmp(interface, wl_output_interface.name) && !output)
		output = (struct wl_proxy *)wl_registry_bind(registry, name, &wl_output_interface, 1);
}

static void global_remove(void *, struct wl_registry *, uint32_t) {}

static const struct wl_registry_listener registry_listener = {global, global_remove};

static void on_mode(void *, struct wl_proxy *, uint32_t) { told = 1; }
static void on_failed(void *, struct wl_proxy *) { failed = 1; }

static const struct {
	void (*mode)(void *, struct wl_proxy *, uint32_t);
	void (*failed)(void *, struct wl_proxy *);
} power_listener = {on_mode, on_failed};

int main()
{
	struct wl_display *display = wl_display_connect(NULL);
	if (!display) {
		fprintf(stderr, "hold_output_power: cannot connect to the compositor\n");
		return 1;
	}
	wl_registry_add_listener(wl_display_get_registry(display), &registry_listener, NULL);
	wl_display_roundtrip(display);
	if (!manager || !output) {
		fprintf(stderr, "hold_output_power: the compositor offers %s\n",
		        !manager ? "no zwlr_output_power_manager_v1" : "no output");
		return 1;
	}
	struct wl_proxy *power = wl_proxy_marshal_constructor(manager, 0, &zwlr_output_power_v1_interface, NULL, output);
	wl_proxy_add_listener(power, (void (**)(void))&power_listener, NULL);
	wl_display_roundtrip(display);
	if (failed || !told) {
		fprintf(stderr, "hold_output_power: the compositor refused the power object\n");
		return 1;
	}
	printf("holding\n");
	fflush(stdout);
	char c;
	while (read(0, &c, 1) > 0)
		;
	wl_display_disconnect(display);
	return 0;
}
