#include "name_window.hpp"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "canonicalize.hpp"
#include "must_alloc.hpp"
#include "kernel_open.hpp"
#include "kernel_walk.hpp"
#include "name_window_internal.hpp"

static_assert(NAME_WINDOW_MAX <= KERNEL_OPEN_BATCH_MAX);

namespace {

// How many times the names of a window whose current directory moved are
// made again as a window before they are resolved one at a time.
constexpr int REDO_WINDOWS = 4;

// Names of a window that met a link wait a round for the read-back of an
// earlier one when they lie in the directory this many levels above its
// name, or below it: as a rule they pass the same link, which that read-back
// teaches. One level keeps the links read about once each in a sorted list
// at the cost of a few more rounds (bench/README.md has the figures).
constexpr int WAVE_SHARED_LEVELS = 1;

// How many times a name of a window is planned again through what the
// names before it taught, each time through more links than before.
constexpr unsigned char WINDOW_REPLANS = 3;

// Descriptors left to the rest of the process: the standard three, the
// kernel walk's /proc/self/fd, the io_uring instance, and the one that a
// name of the second round opens for a moment, with room to spare.
constexpr rlim_t DESCRIPTOR_RESERVE = 8;

// What the window keeps for the life of the process.
struct WindowState {
    std::size_t capacity;   // 0 until first asked
    bool cwd_id_taken;
    bool cwd_id_known;
    dev_t cwd_dev;
    ino_t cwd_ino;
};

constinit WindowState state = {0, false, false, 0, 0};

} // namespace

std::size_t name_window_capacity()
{
    if (state.capacity == 0) {
        std::size_t room = NAME_WINDOW_MAX;
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            if (limit.rlim_cur <= DESCRIPTOR_RESERVE + 1)
                room = 1;
            else if (limit.rlim_cur - DESCRIPTOR_RESERVE < room)
                room = static_cast<std::size_t>(limit.rlim_cur - DESCRIPTOR_RESERVE);
        }
        state.capacity = room;
    }
    return state.capacity;
}

// Whether the window's name of the current directory still leads to the
// process's current directory.
static bool cwd_still_ours(const KernelCwd *cwd)
{
    if (!state.cwd_id_taken) {
        state.cwd_id_taken = true;
        struct stat own;
        if (fstatat(AT_FDCWD, "", &own, AT_EMPTY_PATH) == 0) {
            state.cwd_dev = own.st_dev;
            state.cwd_ino = own.st_ino;
            state.cwd_id_known = true;
        }
    }
    struct stat named;
    return state.cwd_id_known && stat(cwd->name, &named) == 0 && named.st_dev == state.cwd_dev
        && named.st_ino == state.cwd_ino;
}

// What name (len bytes) weighs in the window's bytes: its absolute name, as
// far as it is known before the name is planned.
static std::size_t weight(Window *window, const char *name, std::size_t len)
{
    std::size_t bytes = len + 1;
    if (window->kernel && name[0] != '/' && name[0] != '\0' && kernel_cwd_read(&window->cwd))
        bytes += window->cwd.len + 1;
    return bytes;
}

std::size_t name_window_plan(Window *window, const char *const *names, std::size_t count,
                             std::size_t left, ResolveMode mode)
{
    window->names = names;
    window->left = left;
    window->mode = mode;
    window->kernel = mode_follows_links(mode) && kernel_walk_enabled();
    window->rooms = static_cast<WindowRooms *>(must_alloc(sizeof *window->rooms));
    WindowRooms *rooms = window->rooms;
    kernel_cwd_unread(&window->cwd, rooms->cwd_name, true);
    kernel_link_memo_empty(&rooms->links);
    window->room = {{rooms->names, sizeof rooms->names, 0}, {rooms->spliced, sizeof rooms->spliced, 0},
                    &rooms->links};
    std::size_t bytes = 0;
    std::size_t taken = 0;
    for (; taken < count; ++taken) {
        const std::size_t len = strlen(names[taken]);
        const std::size_t w = weight(window, names[taken], len);
        if (taken > 0 && (bytes >= NAME_WINDOW_BYTES || w > NAME_WINDOW_BYTES - bytes))
            break;
        bytes += w;
        WindowSlot &slot = window->slots[taken];
        slot.first = KERNEL_OPEN_NOT_OPENED;
        slot.replans = 0;
        slot.plan = {KernelHintKind::GIVE_UP, names[taken], 0, names[taken], nullptr, false};
        if (window->kernel)
            slot.plan = kernel_walk_plan(names[taken], len, &window->cwd, &window->room);
    }
    window->taken = taken;
    return taken;
}

// Makes the first opens of the count plans of which[] together.
static void open_firsts(Window *window, const std::size_t *which, std::size_t count)
{
    const char *batch[NAME_WINDOW_MAX] = {};
    for (std::size_t j = 0; j < count; ++j)
        batch[j] = window->slots[which[j]].plan.first;
    int outcomes[NAME_WINDOW_MAX];
    const std::size_t held = kernel_open_batch(batch, count, window->left, outcomes);
    bool short_of_descriptors = false;
    for (std::size_t j = 0; j < count; ++j) {
        window->slots[which[j]].first = outcomes[j];
        short_of_descriptors = short_of_descriptors || outcomes[j] == KERNEL_OPEN_NOT_OPENED;
    }
    // The next windows hold no more than the descriptors that were had.
    if (short_of_descriptors && held < state.capacity)
        state.capacity = held > 1 ? held : 1;
}

void name_window_open(Window *window)
{
    std::size_t which[NAME_WINDOW_MAX];
    std::size_t count = 0;
    for (std::size_t i = 0; i < window->taken; ++i) {
        if (window->slots[i].plan.first != nullptr)
            which[count++] = i;
    }
    if (count > 0)
        open_firsts(window, which, count);
}

// The answer of one name, or null with errno set.
static char *finish_one(const WindowSlot *slot, const char *name, ResolveMode mode)
{
    if (char *found = kernel_walk_finish(&slot->plan, slot->first, mode))
        return found;
    return resolve_canonical_walked(name, mode);
}

// Reads back the count names of which[] together, and finishes each.
static void read_back_wave(Window *window, const std::size_t *which, std::size_t count,
                           char **results, int *errors)
{
    const char *batch[NAME_WINDOW_MAX] = {};
    for (std::size_t j = 0; j < count; ++j)
        batch[j] = window->slots[which[j]].plan.open;
    KernelReadBack read[NAME_WINDOW_MAX];
    kernel_open_read_back_batch(batch, count, window->left, window->rooms->read,
                                sizeof window->rooms->read, read);
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t i = which[j];
        results[i] = kernel_walk_finish_read_back(&window->slots[i].plan, &read[j], window->mode);
        if (results[i] == nullptr)
            results[i] = resolve_canonical_walked(window->names[i], window->mode);
        errors[i] = results[i] == nullptr ? errno : 0;
    }
}

// Whether the names of two plans may pass the same link: the first lies in
// the directory WAVE_SHARED_LEVELS above the second's name, or below it.
static bool may_share_link(const KernelPlan *plan, const KernelPlan *other)
{
    std::size_t dir_end = other->len;
    for (int up = 0; up < WAVE_SHARED_LEVELS; ++up) {
        while (dir_end > 0 && other->name[dir_end - 1] != '/')
            --dir_end;
        while (dir_end > 1 && other->name[dir_end - 1] == '/')
            --dir_end;
        if (dir_end <= 1)
            return false;
    }
    return plan->len > dir_end && plan->name[dir_end] == '/'
        && memcmp(plan->name, other->name, dir_end) == 0;
}

// Finishes the count names of pending (indices, in order) that are to be
// finished now, and leaves in pending the names that wait for what those
// teach; returns how many wait. A name whose first open met a link is asked
// of the hints again, as names before it may have taught them that link:
// those now spliced through more are opened together (and those still
// through a link go round again), and of the others, those that may pass a
// link that another of them is about to show wait a round, while the rest
// are read back together.
static std::size_t finish_round(Window *window, std::size_t *pending, std::size_t count,
                                char **results, int *errors)
{
    std::size_t spliced[NAME_WINDOW_MAX];
    std::size_t wave[NAME_WINDOW_MAX];
    std::size_t spliced_count = 0, wave_count = 0, waiting = 0;
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t i = pending[j];
        WindowSlot &slot = window->slots[i];
        if (slot.first == ELOOP
            && (slot.plan.known == KernelHintKind::NONE || slot.plan.known == KernelHintKind::SPLICED)) {
            if (slot.replans < WINDOW_REPLANS && kernel_walk_replan(&slot.plan, &window->room)) {
                ++slot.replans;
                slot.first = KERNEL_OPEN_NOT_OPENED;
                spliced[spliced_count++] = i;
                continue;
            }
            bool wait = false;
            for (std::size_t k = 0; k < wave_count && !wait; ++k)
                wait = may_share_link(&slot.plan, &window->slots[wave[k]].plan);
            if (wait)
                pending[waiting++] = i;
            else
                wave[wave_count++] = i;
            continue;
        }
        results[i] = finish_one(&slot, window->names[i], window->mode);
        errors[i] = results[i] == nullptr ? errno : 0;
    }
    if (spliced_count > 0) {
        open_firsts(window, spliced, spliced_count);
        for (std::size_t j = 0; j < spliced_count; ++j) {
            const std::size_t i = spliced[j];
            // Spliced through what the window has learnt and still through a
            // link: another round, as a name that met one.
            if (window->slots[i].first == ELOOP) {
                pending[waiting++] = i;
                continue;
            }
            results[i] = finish_one(&window->slots[i], window->names[i], window->mode);
            errors[i] = results[i] == nullptr ? errno : 0;
        }
    }
    if (wave_count > 0)
        read_back_wave(window, wave, wave_count, results, errors);
    return waiting;
}

void name_window_finish(Window *window, char **results, int *errors)
{
    std::size_t pending[NAME_WINDOW_MAX];
    for (std::size_t i = 0; i < window->taken; ++i)
        pending[i] = i;
    for (std::size_t count = window->taken; count > 0;)
        count = finish_round(window, pending, count, results, errors);
}

// Whether every answer of the window that was made from the current
// directory's name was made from a name that still leads to it.
static bool answers_hold(Window *window)
{
    bool any_from_cwd = false;
    for (std::size_t i = 0; i < window->taken; ++i)
        any_from_cwd = any_from_cwd || window->slots[i].plan.from_cwd;
    return !any_from_cwd || cwd_still_ours(&window->cwd);
}

// Makes the count names again as a window, with the current directory's
// name read anew, and takes the answers when that name is seen to lead to
// the directory. False, with nothing changed, when it is not.
static bool redo_as_window(const Window *window, const char *const *names, std::size_t count,
                           char **results, int *errors)
{
    Window redo;
    const std::size_t taken = name_window_plan(&redo, names, count, window->left, window->mode);
    name_window_open(&redo);
    name_window_finish(&redo, results, errors);
    const bool hold = answers_hold(&redo);
    name_window_release(&redo);
    if (taken == count && hold)
        return true;
    for (std::size_t i = 0; i < taken; ++i)
        free(results[i]);
    return false;
}

std::size_t name_window_recheck(Window *window, char **results, int *errors)
{
    if (answers_hold(window))
        return 0;
    // The directory, or one above it, was renamed or replaced while the
    // window was made: the answers made from its name may name another
    // place. Those names are made again, a window at a time while the
    // directory keeps moving, and in the end one at a time, each from its
    // own getcwd().
    const char *again[NAME_WINDOW_MAX];
    std::size_t at[NAME_WINDOW_MAX];
    std::size_t count = 0;
    for (std::size_t i = 0; i < window->taken; ++i) {
        if (window->slots[i].plan.from_cwd) {
            free(results[i]);
            again[count] = window->names[i];
            at[count++] = i;
        }
    }
    char *redone[NAME_WINDOW_MAX];
    int redone_errors[NAME_WINDOW_MAX];
    bool made = false;
    for (int attempt = 0; attempt < REDO_WINDOWS && !made; ++attempt)
        made = redo_as_window(window, again, count, redone, redone_errors);
    for (std::size_t j = 0; j < count; ++j) {
        if (!made) {
            redone[j] = resolve_canonical(again[j], window->mode);
            redone_errors[j] = redone[j] == nullptr ? errno : 0;
        }
        results[at[j]] = redone[j];
        errors[at[j]] = redone_errors[j];
    }
    return count;
}

std::size_t resolve_window(const char *const *names, std::size_t count, std::size_t left,
                           ResolveMode mode, char **results, int *errors)
{
    Window window;
    const std::size_t taken = name_window_plan(&window, names, count, left, mode);
    name_window_open(&window);
    name_window_finish(&window, results, errors);
    name_window_recheck(&window, results, errors);
    name_window_release(&window);
    return taken;
}

void name_window_release(Window *window)
{
    free(window->rooms);
    window->rooms = nullptr;
}

std::size_t resolve_names(const char *const *names, std::size_t left, ResolveMode mode,
                          char **results, int *errors)
{
    const std::size_t room = left >= NAME_WINDOW_MIN ? name_window_capacity() : 1;
    const std::size_t count = left < room ? left : room;
    if (count > 1)
        return resolve_window(names, count, left, mode, results, errors);
    results[0] = resolve_canonical(names[0], mode);
    errors[0] = results[0] == nullptr ? errno : 0;
    return 1;
}

void name_window_forget()
{
    state.capacity = 0;
    state.cwd_id_taken = false;
    state.cwd_id_known = false;
}
