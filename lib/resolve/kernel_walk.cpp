#include "kernel_walk.hpp"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <unistd.h>

#include "kernel_hints.hpp"
#include "kernel_open.hpp"
#include "kernel_walk_internal.hpp"
#include "lexical_rules.hpp"
#include "must_alloc.hpp"

namespace {

// Answers are made in one buffer of this size on the stack. The kernel takes
// no name of PATH_MAX bytes or more, and an answer that long is left to the
// component walk.
constexpr std::size_t NAME_BUFFER_SIZE = PATH_MAX;
static_assert(NAME_BUFFER_SIZE == KERNEL_HINT_NAME_SIZE, "the hints splice names of the walk's size");

// The tests' switch.
constinit bool forced_off = false;

} // namespace

bool kernel_cwd_read(KernelCwd *cwd)
{
    if (!cwd->tried) {
        cwd->tried = true;
        if (getcwd(cwd->name, PATH_MAX) != nullptr) {
            cwd->len = strlen(cwd->name);
            cwd->have = true;
        }
    }
    return cwd->have;
}

// Takes size bytes of room, or null when they are not there.
static char *take_room(KernelRoom *room, std::size_t size)
{
    if (size > room->size - room->used)
        return nullptr;
    char *bytes = room->bytes + room->used;
    room->used += size;
    return bytes;
}

// The absolute name of operand (len bytes) in plan: operand itself, or cwd's
// name followed by it in room. False when the kernel walk does not take it.
static bool absolute_name(KernelPlan *plan, const char *operand, std::size_t len, KernelCwd *cwd,
                          KernelRoom *room)
{
    plan->name = operand;
    plan->len = len;
    plan->open = operand;
    if (operand[0] == '/')
        return true;
    // A current directory longer than any name the kernel takes, a removed
    // one and every other error of getcwd() are the walk's; so is a name
    // that does not fit beside it, which the walk may climb out of with "..".
    if (!kernel_cwd_read(cwd) || len >= NAME_BUFFER_SIZE - cwd->len - 1)
        return false;
    char *name = take_room(room, cwd->len + 1 + len + 1);
    if (name == nullptr)
        return false;
    // The name of one name alone is made where the directory's was read.
    memmove(name, cwd->name, cwd->len);
    name[cwd->len] = '/';
    memcpy(name + cwd->len + 1, operand, len + 1);
    plan->name = name;
    plan->len = cwd->len + 1 + len;
    plan->from_cwd = true;
    if (!cwd->checked_after)
        plan->open = name;
    return true;
}

// Sets plan's first name from the hints' guess, a spliced name kept in room.
static void take_guess(KernelPlan *plan, KernelGuess guess, KernelRoom *room)
{
    plan->known = guess.kind;
    switch (guess.kind) {
    case KernelHintKind::NONE:
        plan->first = plan->open;
        break;
    case KernelHintKind::SPLICED: {
        // The guess's name lies in the room's free bytes or on the stack
        // (ask_hints()). With no room for it the name is read back as one
        // through a link.
        const std::size_t size = strlen(guess.name) + 1;
        if (char *kept = take_room(room, size)) {
            plan->first = static_cast<char *>(memmove(kept, guess.name, size));
        } else {
            plan->known = KernelHintKind::LINK;
            plan->first = nullptr;
        }
        break;
    }
    case KernelHintKind::LINK:
        plan->first = nullptr;
        break;
    case KernelHintKind::GIVE_UP:
        plan->first = nullptr;
        plan->from_cwd = false;
        break;
    }
}

// ask_hints() where the spliced room has not a whole name's bytes to spare.
[[gnu::noinline]] static void ask_hints_on_stack(KernelPlan *plan, KernelPlanRoom *room)
{
    char spliced[KERNEL_HINT_NAME_SIZE];
    take_guess(plan, kernel_hints_ask(plan->name, plan->len, spliced, room->links), &room->spliced);
}

// Takes the hints' guess for plan's name, asked once: a spliced name is
// written in place in the free bytes of the spliced room where they hold any
// name, so that no other buffer is on the stack of the common name.
static void ask_hints(KernelPlan *plan, KernelPlanRoom *room)
{
    KernelRoom *spliced = &room->spliced;
    if (spliced->size - spliced->used < KERNEL_HINT_NAME_SIZE) {
        ask_hints_on_stack(plan, room);
        return;
    }
    take_guess(plan, kernel_hints_ask(plan->name, plan->len, spliced->bytes + spliced->used, room->links),
               spliced);
}

KernelPlan kernel_walk_plan(const char *operand, std::size_t len, KernelCwd *cwd, KernelPlanRoom *room)
{
    KernelPlan plan = {KernelHintKind::GIVE_UP, operand, 0, operand, nullptr, false};
    if (!kernel_walk_enabled() || operand[0] == '\0')
        return plan;
    if (!absolute_name(&plan, operand, len, cwd, &room->names)) {
        plan.from_cwd = false;
        return plan;
    }
    ask_hints(&plan, room);
    return plan;
}

bool kernel_walk_replan(KernelPlan *plan, KernelPlanRoom *room)
{
    if (plan->known != KernelHintKind::NONE && plan->known != KernelHintKind::SPLICED)
        return false;
    KernelPlan again = *plan;
    ask_hints(&again, room);
    // A spliced name is planned again only through more than it was.
    if (again.known != KernelHintKind::SPLICED
        || (plan->known == KernelHintKind::SPLICED && strcmp(again.first, plan->first) == 0))
        return false;
    *plan = again;
    return true;
}

// Whether the parent of the name the kernel was given for plan opens
// refusing every link: for a relative name, from the current directory.
static bool parent_opens(const KernelPlan *plan, char *buffer)
{
    const std::size_t len = strlen(plan->open);
    if (len >= NAME_BUFFER_SIZE)
        return false;
    memcpy(buffer, plan->open, len + 1);
    std::size_t start;
    last_component(buffer, len, &start);
    if (start == 0)
        return kernel_open_probe(".") == 0;
    buffer[start] = '\0';
    return kernel_open_probe(buffer) == 0;
}

// The answer for plan, whose first open failed with ENOENT, into buffer,
// when only its last component is missing: the mode accepts that (only when
// nothing but slashes follows it, since what follows could climb out of it),
// and the component walk would read every component before it, find each
// there and no link, and append the missing one. The kernel says so when the
// name without its last component opens refusing every link. Returns the
// answer's length, or -1 in every other case, such as a missing component
// further up.
static std::ptrdiff_t missing_last(const KernelPlan *plan, char *buffer)
{
    const std::size_t len = plan->len;
    if (len >= NAME_BUFFER_SIZE)
        return -1;
    // The name may be in buffer already.
    memmove(buffer, plan->name, len + 1);
    std::size_t start;
    const std::size_t component_len = last_component(buffer, len, &start) - start;
    if (component_len == 0 || component_kind(buffer + start) != ComponentKind::NAME)
        return -1;
    char parent[NAME_BUFFER_SIZE];
    if (!parent_opens(plan, parent))
        return -1;
    // The parent's clean form is written in place and is never longer than
    // its text, which ends with the slash in front of the component; the
    // component then moves up behind it.
    const char first = buffer[start];
    buffer[start] = '\0';
    std::size_t dest = clean_lexically(buffer, buffer);
    buffer[start] = first;
    if (dest > 1)
        buffer[dest++] = '/';
    memmove(buffer + dest, buffer + start, component_len);
    return static_cast<std::ptrdiff_t>(dest + component_len);
}

// Tells the hints what a read-back of plan taught (answer of len bytes, or
// a len of -1 after error): where the link of a name they knew nothing of
// lay, the links a splice left, or that the kernel gave up (past 40 links,
// or at a magic link: the same again next time).
static void learn(const KernelPlan *plan, const char *answer, std::ptrdiff_t len, int error)
{
    if (len >= 0 && plan->known == KernelHintKind::NONE) {
        kernel_hints_learn(plan->name, plan->len, answer, static_cast<std::size_t>(len));
    } else if (len >= 0 && plan->known == KernelHintKind::SPLICED) {
        // The spliced name met a link the hints did not know: one after the
        // link remembered, where the spliced name shows it, or one before it,
        // which the name itself shows.
        kernel_hints_learn(plan->first, strlen(plan->first), answer, static_cast<std::size_t>(len));
        kernel_hints_learn_outer(plan->name, plan->len, answer, static_cast<std::size_t>(len));
    } else if (len < 0 && error == ELOOP) {
        kernel_hints_learn(plan->name, plan->len, nullptr, 0);
    }
}

// The kernel's name of the file plan leads to, into buffer, after a link was
// met or would have been: its length, or -1. buffer holds none of plan's
// names, which the hints learn from.
static std::ptrdiff_t read_back(const KernelPlan *plan, char *buffer)
{
    const std::ptrdiff_t len = kernel_open_read_back(plan->open, buffer, NAME_BUFFER_SIZE);
    learn(plan, buffer, len, errno);
    return len;
}

// An answer's text and length (-1: none).
struct Answer {
    const char *text;
    std::ptrdiff_t len;
};

// The answer of plan, given what its first open gave: made in buffer, where
// plan's name may lie (a lexical answer is made in place), or read back into
// read_buffer, which holds none of plan's names; both of NAME_BUFFER_SIZE
// bytes, and they may be one. A length of -1 leaves the name to the
// component walk.
static Answer answer_of(const KernelPlan *plan, int first, ResolveMode mode, char *buffer,
                        char *read_buffer)
{
    if (plan->first == nullptr)
        return {read_buffer, read_back(plan, read_buffer)};
    if (first == KERNEL_OPEN_NOT_OPENED)
        first = kernel_open_probe(plan->first);
    // Nothing else is in the way when the first name opens refusing every
    // link; its clean form is the component walk's answer, which follows the
    // same links to the same place.
    if (first == 0) {
        const bool spliced = plan->known == KernelHintKind::SPLICED;
        return {buffer, static_cast<std::ptrdiff_t>(clean_lexically(spliced ? plan->first : plan->name, buffer))};
    }
    // The name met a link. Any failure of a spliced name may be one that the
    // name itself would not meet: read it back.
    if (first == ELOOP || plan->known == KernelHintKind::SPLICED)
        return {read_buffer, read_back(plan, read_buffer)};
    // ELOOP is also what the kernel says after 40 links; the component walk
    // has no such limit, and every other failure is the walk's to report.
    if (first == ENOENT && mode_rules(mode).accepts_missing_last)
        return {buffer, missing_last(plan, buffer)};
    return {nullptr, -1};
}

static char *finish_in(const KernelPlan *plan, int first, ResolveMode mode, char *buffer,
                       char *read_buffer)
{
    if (plan->known == KernelHintKind::GIVE_UP)
        return nullptr;
    const Answer answer = answer_of(plan, first, mode, buffer, read_buffer);
    if (answer.len < 0)
        return nullptr;
    return must_memdup_nul(answer.text, static_cast<std::size_t>(answer.len));
}

// finish_in() with a buffer of its own, beside plan's names. Out of line, so
// that the buffer is on the stack only of the names that need it.
[[gnu::noinline]] static char *finish_beside(const KernelPlan *plan, int first, ResolveMode mode)
{
    char buffer[NAME_BUFFER_SIZE];
    return finish_in(plan, first, mode, buffer, buffer);
}

char *kernel_walk_finish(const KernelPlan *plan, int first, ResolveMode mode)
{
    return finish_beside(plan, first, mode);
}

char *kernel_walk_finish_read_back(const KernelPlan *plan, const KernelReadBack *read,
                                   ResolveMode mode)
{
    if (read->error == KERNEL_OPEN_NOT_OPENED)
        return kernel_walk_finish(plan, ELOOP, mode);
    const std::ptrdiff_t len = read->name != nullptr ? static_cast<std::ptrdiff_t>(read->len) : -1;
    learn(plan, read->name, len, read->error);
    if (len < 0 || read->len >= NAME_BUFFER_SIZE)
        return nullptr;
    return must_memdup_nul(read->name, read->len);
}

char *kernel_walk_resolve(const char *name, ResolveMode mode)
{
    const int saved_errno = errno;
    char name_bytes[KERNEL_ROOM_ONE_NAME];
    char spliced_bytes[KERNEL_ROOM_ONE_NAME];
    KernelCwd cwd;
    kernel_cwd_unread(&cwd, name_bytes, false);
    KernelPlanRoom room = {{name_bytes, sizeof name_bytes, 0}, {spliced_bytes, sizeof spliced_bytes, 0},
                           nullptr};
    const KernelPlan plan = kernel_walk_plan(name, strlen(name), &cwd, &room);
    const int first = plan.first != nullptr ? kernel_open_probe(plan.first) : KERNEL_OPEN_NOT_OPENED;
    // The plan's rooms are this name's alone: a lexical answer is made in
    // the names' room (in place, or where no name was made), and a read-back
    // in the spliced room, which holds nothing unless the name was spliced.
    // So no third buffer is on the stack but for a spliced name that failed
    // to open, whose read-back teaches from both its names.
    char *result = plan.known == KernelHintKind::SPLICED && first != 0
        ? finish_beside(&plan, first, mode)
        : finish_in(&plan, first, mode, name_bytes, spliced_bytes);
    if (result == nullptr)
        errno = saved_errno;
    return result;
}

void kernel_walk_force_off(bool off)
{
    forced_off = off;
}

bool kernel_walk_enabled()
{
    return !forced_off && kernel_open_usable();
}
