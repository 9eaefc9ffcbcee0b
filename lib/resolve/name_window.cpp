#include "name_window.hpp"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "canonicalize.hpp"
#include "kernel_walk.hpp"
#include "kernel_walk_internal.hpp"
#include "name_window_internal.hpp"
#include "open_batch.hpp"

static_assert(NAME_WINDOW_MAX <= OPEN_BATCH_MAX);

namespace {

// The most bytes of the names of one window, each counted as the absolute
// name the kernel walk is given (at least one name is taken, whatever its
// length). The window keeps the absolute names of its relative names, and
// the names the hints splice, in as many bytes, and holds answers about as
// long until it returns: long names go a few at a time, so that the answers
// held at once stay in what the heap holds already.
constexpr std::size_t WINDOW_BYTES = 16384;

// Descriptors left to the rest of the process: the standard three, the
// kernel walk's /proc/self/fd, the io_uring instance, and the one that a
// name of the second round opens for a moment, with room to spare.
constexpr rlim_t DESCRIPTOR_RESERVE = 8;

// What a name of the window is given.
enum class Step : unsigned char {
    ALONE,      // resolve_canonical(), in its turn
    WALK,       // the component walk, the kernel walk having been asked
    FINISH,     // the kernel walk with no first open (a name through a link)
    OPEN,       // a first open in the batch, then the kernel walk
};

struct Slot {
    const char *open_name;  // the absolute name the kernel walk is given
    Step step;
    bool shared_cwd;        // open_name begins with the window's getcwd()
    int outcome;            // OPEN: what the first open gave
    KernelGuess guess;      // OPEN, FINISH: the hints' guess
};

// The current directory's name, read once per window.
struct WindowCwd {
    char name[PATH_MAX];
    std::size_t len;
    bool tried;
    bool have;
};

constinit std::size_t capacity = 0;   // 0 until first asked
constinit bool cwd_id_taken = false;
constinit bool cwd_id_known = false;
constinit dev_t cwd_dev = 0;
constinit ino_t cwd_ino = 0;
using TestHook = void (*)(void *);
constinit TestHook test_hook = nullptr;
constinit void *test_context = nullptr;
constinit unsigned long windows_redone = 0;

} // namespace

std::size_t name_window_capacity()
{
    if (capacity == 0) {
        std::size_t room = NAME_WINDOW_MAX;
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            if (limit.rlim_cur <= DESCRIPTOR_RESERVE + 1)
                room = 1;
            else if (limit.rlim_cur - DESCRIPTOR_RESERVE < room)
                room = static_cast<std::size_t>(limit.rlim_cur - DESCRIPTOR_RESERVE);
        }
        capacity = room;
    }
    return capacity;
}

// Reads the current directory's name for the window, on first need.
static bool have_cwd(WindowCwd *cwd)
{
    if (!cwd->tried) {
        cwd->tried = true;
        if (getcwd(cwd->name, sizeof cwd->name) != nullptr) {
            cwd->len = strlen(cwd->name);
            cwd->have = true;
        }
    }
    return cwd->have;
}

// Whether the window's name of the current directory still leads to the
// process's current directory.
static bool cwd_still_ours(const WindowCwd *cwd)
{
    if (!cwd_id_taken) {
        cwd_id_taken = true;
        struct stat own;
        if (fstatat(AT_FDCWD, "", &own, AT_EMPTY_PATH) == 0) {
            cwd_dev = own.st_dev;
            cwd_ino = own.st_ino;
            cwd_id_known = true;
        }
    }
    struct stat named;
    return cwd_id_known && stat(cwd->name, &named) == 0 && named.st_dev == cwd_dev
        && named.st_ino == cwd_ino;
}

// Chooses the step of names[i] and, for a relative name the kernel walk is
// to be given, writes its absolute name into room at *used, and likewise a
// name that the hints spliced through remembered links. A spliced name that
// finds no room left is taken as a name through a link, which is read back.
// len is the name's length.
static void plan(Slot *slot, const char *name, std::size_t len, WindowCwd *cwd, char *room,
                 std::size_t *used)
{
    *slot = {name, Step::ALONE, false, 0, {KernelGuessKind::OPEN, nullptr}};
    if (name[0] == '\0')
        return;
    if (name[0] != '/') {
        // The kernel walk would leave such a name to the component walk.
        if (!have_cwd(cwd) || len >= PATH_MAX - cwd->len - 1) {
            slot->step = Step::WALK;
            return;
        }
        const std::size_t need = cwd->len + 1 + len + 1;
        if (need > WINDOW_BYTES - *used)
            return;
        char *open_name = room + *used;
        memcpy(open_name, cwd->name, cwd->len);
        open_name[cwd->len] = '/';
        memcpy(open_name + cwd->len + 1, name, len + 1);
        *used += need;
        len = need - 1;
        slot->open_name = open_name;
        slot->shared_cwd = true;
    }
    char spliced[KERNEL_HINT_NAME_SIZE];
    const KernelWalkPlan first = kernel_walk_plan(slot->open_name, len, spliced, &slot->guess);
    if (slot->guess.kind == KernelGuessKind::SPLICED) {
        // The guess's name lies somewhere in spliced.
        const std::size_t need = strlen(slot->guess.name) + 1;
        if (need <= WINDOW_BYTES - *used) {
            slot->guess.name = static_cast<char *>(memcpy(room + *used, slot->guess.name, need));
            *used += need;
        } else {
            slot->guess = {KernelGuessKind::LINK, nullptr};
            slot->step = Step::FINISH;
            return;
        }
    }
    switch (first) {
    case KernelWalkPlan::OFF:
        slot->step = Step::ALONE;
        slot->shared_cwd = false;
        break;
    case KernelWalkPlan::OPEN:
        slot->step = Step::OPEN;
        break;
    case KernelWalkPlan::FINISH:
        slot->step = Step::FINISH;
        break;
    case KernelWalkPlan::WALK:
        slot->step = Step::WALK;
        slot->shared_cwd = false;
        break;
    }
}

// The answer of one name in the second round.
static char *finish(const Slot *slot, const char *name, ResolveMode mode)
{
    switch (slot->step) {
    case Step::ALONE:
        return resolve_canonical(name, mode);
    case Step::WALK:
        break;
    case Step::FINISH:
        if (char *found = kernel_walk_finish(slot->open_name, slot->guess, mode, KERNEL_WALK_NOT_OPENED))
            return found;
        break;
    case Step::OPEN:
        if (char *found = kernel_walk_finish(slot->open_name, slot->guess, mode, slot->outcome))
            return found;
        break;
    }
    return resolve_canonical_walked(name, mode);
}

std::size_t resolve_window(const char *const *names, std::size_t count, std::size_t left,
                           ResolveMode mode, char **results, int *errors)
{
    Slot slots[NAME_WINDOW_MAX];
    WindowCwd cwd;
    cwd.tried = false;
    cwd.have = false;
    char room[WINDOW_BYTES];
    std::size_t used = 0;
    const char *batch[NAME_WINDOW_MAX];
    std::size_t batch_slot[NAME_WINDOW_MAX];
    std::size_t batch_count = 0;
    const bool kernel = mode_follows_links(mode) && kernel_walk_enabled();
    std::size_t bytes = 0;
    std::size_t taken = 0;
    for (; taken < count; ++taken) {
        const char *name = names[taken];
        const std::size_t len = strlen(name);
        std::size_t weight = len + 1;
        if (kernel && name[0] != '/' && name[0] != '\0' && have_cwd(&cwd))
            weight += cwd.len + 1;
        if (taken > 0 && (bytes >= WINDOW_BYTES || weight > WINDOW_BYTES - bytes))
            break;
        bytes += weight;
        const std::size_t i = taken;
        if (!kernel) {
            slots[i] = {names[i], Step::ALONE, false, 0, {KernelGuessKind::OPEN, nullptr}};
            continue;
        }
        plan(&slots[i], name, len, &cwd, room, &used);
        if (slots[i].step == Step::OPEN) {
            batch[batch_count] = slots[i].guess.kind == KernelGuessKind::SPLICED
                ? slots[i].guess.name
                : slots[i].open_name;
            batch_slot[batch_count] = i;
            ++batch_count;
        }
    }

    if (batch_count > 0) {
        int outcomes[NAME_WINDOW_MAX];
        const std::size_t held = open_batch(batch, batch_count, left, outcomes);
        bool short_of_descriptors = false;
        for (std::size_t j = 0; j < batch_count; ++j) {
            int outcome = outcomes[j];
            if (outcome == OPEN_BATCH_NOT_OPENED) {
                outcome = KERNEL_WALK_NOT_OPENED;
                short_of_descriptors = true;
            }
            slots[batch_slot[j]].outcome = outcome;
        }
        // The next windows hold no more than the descriptors that were had.
        if (short_of_descriptors && held < capacity)
            capacity = held > 1 ? held : 1;
    }
    if (test_hook != nullptr)
        test_hook(test_context);

    bool any_shared = false;
    for (std::size_t i = 0; i < taken; ++i) {
        results[i] = finish(&slots[i], names[i], mode);
        errors[i] = results[i] == nullptr ? errno : 0;
        any_shared = any_shared || slots[i].shared_cwd;
    }

    // Answers made from a name of the current directory that may have led
    // elsewhere are made again, each from its own getcwd().
    if (any_shared && !cwd_still_ours(&cwd)) {
        ++windows_redone;
        for (std::size_t i = 0; i < taken; ++i) {
            if (!slots[i].shared_cwd)
                continue;
            free(results[i]);
            results[i] = resolve_canonical(names[i], mode);
            errors[i] = results[i] == nullptr ? errno : 0;
        }
    }
    return taken;
}

void name_window_set_hook(void (*hook)(void *), void *context)
{
    test_hook = hook;
    test_context = context;
}

void name_window_forget()
{
    capacity = 0;
    cwd_id_taken = false;
    cwd_id_known = false;
}

unsigned long name_window_redone()
{
    return windows_redone;
}
