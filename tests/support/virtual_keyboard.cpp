// virtual_keyboard [--type TEXT | --key NAME]...
// Presses keys on the compositor of WAYLAND_DISPLAY through a virtual
// keyboard of its own (zwp_virtual_keyboard_v1), as a person at a real
// keyboard would: each character of TEXT, or the key whose keysym is NAME
// (Return, Escape, ...), pressed and released in turn. The keyboard carries
// the default keymap (us, or what the XKB_DEFAULT_* variables say), sent
// once before the first key, so that every client reads the keys as the
// characters they are. Exits 0 once the compositor has taken every key.
//
// Debian ships no XML of this protocol, so its two interfaces are described
// here, in wl_interface form, as a scanner would make them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

extern const struct wl_interface zwp_virtual_keyboard_v1_interface;

// zwp_virtual_keyboard_manager_v1.create_virtual_keyboard(seat, new id)
static const struct wl_interface *create_types[] = {&wl_seat_interface, &zwp_virtual_keyboard_v1_interface};
static const struct wl_message manager_requests[] = {{"create_virtual_keyboard", "on", create_types}};
static const struct wl_interface manager_interface = {
	"zwp_virtual_keyboard_manager_v1", 1, 1, manager_requests, 0, NULL};

// keymap(format, fd, size), key(time, key, state),
// modifiers(depressed, latched, locked, group), destroy()
static const struct wl_interface *no_types[] = {NULL, NULL, NULL, NULL};
static const struct wl_message keyboard_requests[] = {
	{"keymap", "uhu", no_types}, {"key", "uuu", no_types}, {"modifiers", "uuuu", no_types}, {"destroy", "", no_types}};
const struct wl_interface zwp_virtual_keyboard_v1_interface = {
	"zwp_virtual_keyboard_v1", 1, 4, keyboard_requests, 0, NULL};
enum { keymap_request, key_request, modifiers_request, destroy_request };

static struct wl_seat *seat;
static struct wl_proxy *manager;

static void global(void *, struct wl_registry *registry, uint32_t name, const char *interface, uint32_t)
{
	if (!strcmp(interface, wl_seat_interface.name) && !seat)
		seat = (struct wl_seat *)wl_registry_bind(registry, name, &wl_seat_interface, 1);
	if (!strcmp(interface, manager_interface.name))
		manager = (struct wl_proxy *)wl_registry_bind(registry, name, &manager_interface, 1);
}

static void global_remove(void *, struct wl_registry *, uint32_t) {}

static const struct wl_registry_listener registry_listener = {global, global_remove};

static uint32_t now_ms(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (uint32_t)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

static void pause_ms(long ms)
{
	struct timespec t = {ms / 1000, ms % 1000 * 1000000};
	nanosleep(&t, NULL);
}

// The evdev code of the key that gives `sym` at the first shift level.
static int key_for(struct xkb_keymap *keymap, xkb_keysym_t sym)
{
	for (xkb_keycode_t k = xkb_keymap_min_keycode(keymap); k <= xkb_keymap_max_keycode(keymap); k++) {
		const xkb_keysym_t *syms;
		if (xkb_keymap_key_get_syms_by_level(keymap, k, 0, 0, &syms) > 0 && syms[0] == sym)
			return (int)k - 8;
	}
	return -1;
}

int main(int argc, char **argv)
{
	if (argc < 3 || argc % 2 == 0) {
		fprintf(stderr, "usage: virtual_keyboard [--type TEXT | --key NAME]...\n");
		return 2;
	}
	struct xkb_context *context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
	struct xkb_keymap *keymap = context ? xkb_keymap_new_from_names(context, NULL, XKB_KEYMAP_COMPILE_NO_FLAGS) : NULL;
	if (!keymap) {
		fprintf(stderr, "virtual_keyboard: no default keymap\n");
		return 1;
	}
	// Every key first, so that nothing is pressed unless all can be.
	int keys[256], count = 0;
	for (int i = 1; i < argc; i += 2) {
		int typing = !strcmp(argv[i], "--type");
		if (!typing && strcmp(argv[i], "--key")) {
			fprintf(stderr, "virtual_keyboard: unknown option %s\n", argv[i]);
			return 2;
		}
		for (const char *c = argv[i + 1]; *c; c++) {
			xkb_keysym_t sym = typing ? xkb_utf32_to_keysym((unsigned char)*c)
			                          : xkb_keysym_from_name(argv[i + 1], XKB_KEYSYM_NO_FLAGS);
			int key = sym == XKB_KEY_NoSymbol ? -1 : key_for(keymap, sym);
			if (key < 0 || count == (int)(sizeof keys / sizeof *keys)) {
				fprintf(stderr, "virtual_keyboard: no key for %s\n", typing ? c : argv[i + 1]);
				return 1;
			}
			keys[count++] = key;
			if (!typing)
				break;
		}
	}

	struct wl_display *display = wl_display_connect(NULL);
	if (!display) {
		fprintf(stderr, "virtual_keyboard: cannot connect to the compositor\n");
		return 1;
	}
	wl_registry_add_listener(wl_display_get_registry(display), &registry_listener, NULL);
	wl_display_roundtrip(display);
	if (!seat || !manager) {
		fprintf(stderr, "virtual_keyboard: the compositor offers %s\n",
		        !seat ? "no seat" : "no zwp_virtual_keyboard_manager_v1");
		return 1;
	}
	struct wl_proxy *keyboard =
		wl_proxy_marshal_constructor(manager, 0, &zwp_virtual_keyboard_v1_interface, seat, NULL);

	char *text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
	size_t size = strlen(text) + 1;
	int fd = memfd_create("keymap", MFD_CLOEXEC);
	if (fd < 0 || write(fd, text, size) != (ssize_t)size) {
		perror("virtual_keyboard: keymap");
		return 1;
	}
	wl_proxy_marshal(keyboard, keymap_request, XKB_KEYMAP_FORMAT_TEXT_V1, fd, (uint32_t)size);
	close(fd);
	free(text);
	// Clients learn the new keymap before the first key reaches them, and
	// each key's press and release come apart, as a person's do: a toolkit
	// that reads the keymap late or merges quick events loses none.
	wl_display_roundtrip(display);
	pause_ms(100);
	for (int i = 0; i < count; i++) {
		wl_proxy_marshal(keyboard, key_request, now_ms(), (uint32_t)keys[i], 1u);
		wl_display_roundtrip(display);
		pause_ms(30);
		wl_proxy_marshal(keyboard, key_request, now_ms(), (uint32_t)keys[i], 0u);
		wl_display_roundtrip(display);
		pause_ms(30);
	}
	pause_ms(100);
	wl_proxy_marshal(keyboard, destroy_request);
	wl_proxy_destroy(keyboard);
	int ok = wl_display_roundtrip(display) >= 0;
	wl_display_disconnect(display);
	if (!ok)
		fprintf(stderr, "virtual_keyboard: the compositor ended the connection\n");
	return ok ? 0 : 1;
}
