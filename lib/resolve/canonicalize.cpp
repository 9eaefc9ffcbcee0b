#include "canonicalize.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "anchor.hpp"
#include "canonicalize_internal.hpp"
#include "kernel_walk.hpp"
#include "lexical_rules.hpp"
#include "loop_sets.hpp"
#include "must_alloc.hpp"
#include "work_buffer.hpp"

// Whether what follows a component (beginning with "/") makes it a directory
// by syntax: nothing but slashes, a final ".", or "..", once slashes and
// "./" are skipped.
static bool needs_directory(const char *rest)
{
    for (const char *p = after_slashes(rest);; p = after_slashes(p + 1)) {
        if (*p == '\0')
            return true;
        switch (component_kind(p)) {
        case ComponentKind::DOT:
            continue;
        case ComponentKind::DOT_DOT:
            return true;
        case ComponentKind::NAME:
            return false;
        }
    }
}

static bool only_slashes(const char *rest)
{
    return rest[strspn(rest, "/")] == '\0';
}

namespace {

// What one step of the walk leaves the loop to do. WALKED_AGAIN: the name
// was walked again, and that walk's answer is the answer. PAST_BOUND: the
// repeated walk has done all the work it may. UNSURE: the repeated walk
// that keeps the exact answers cannot tell what the walk without answers
// gives, which is to be made instead.
enum class Next : unsigned char { GO_ON, DONE, FAILED, WALKED_AGAIN, PAST_BOUND, UNSURE };

// Everything one call owns, and where its walk stands.
struct Walk {
    WorkBuffer rname;         // the resolved prefix, always starting with "/"
    WorkBuffer link_target;
    WorkBuffer pending_name;
    Anchor anchor;            // reaches the prefix beyond PATH_MAX
    std::size_t dest;         // one past the prefix in rname
    // The current name is the caller's text until the first link is
    // spliced, and lives at the end of pending_name from then on. Its length
    // is known from then on, and from the first checked link.
    const char *current;
    const char *end;          // the walk's position in it
    bool in_pending;
    std::size_t name_len;
    ModeRules rules;
    bool follow_links;
    Recall recall;            // the remembered answers that the walk takes
    bool replay;              // the name may be walked again
    bool bounded;             // the walk may do only work_left more work
    std::size_t work_left;
    unsigned links_followed;  // up to LINK_CHECK_THRESHOLD
    LoopSets sets;            // started at the first checked link
    int error;                // when a step fails
    const char *operand;      // the caller's name and mode, to walk again
    ResolveMode mode;
    char *walked_again;       // the answer of that walk (WALKED_AGAIN)
};

} // namespace

static std::size_t remaining_at(const Walk *w, const char *p)
{
    return w->name_len - static_cast<std::size_t>(p - w->current);
}

// The prefix is cut to its first length bytes: the anchors and the loop
// sets are told.
static void cut_prefix(Walk *w, std::size_t length)
{
    w->dest = length;
    anchor_cut(&w->anchor, length);
    loop_sets_cut(&w->sets, length);
}

// Removes the last component of the prefix, leaving dest just after the
// slash in front of it. The root stays the root.
static void drop_last_component(Walk *w)
{
    cut_prefix(w, parent_end(w->rname.data, w->dest));
}

static void release(Walk *w)
{
    loop_sets_release(&w->sets);
    anchor_release(&w->anchor);
    wb_release(&w->link_target);
    wb_release(&w->pending_name);
}

static char *fail(Walk *w, int error)
{
    release(w);
    wb_release(&w->rname);
    errno = error;
    return nullptr;
}

// Fills rname with the current directory and returns its length, or -1 with
// errno set when it cannot be determined.
static std::ptrdiff_t load_current_directory(WorkBuffer *rname)
{
    while (getcwd(rname->data, rname->size) == nullptr) {
        if (errno == ENOMEM)
            out_of_memory();
        if (errno != ERANGE)
            return -1;
        if (!wb_grow_discard(rname))
            out_of_memory();
    }
    return static_cast<std::ptrdiff_t>(strlen(rname->data));
}

// Readies w for the walk of name; false with errno set when the current
// directory that a relative name needs cannot be determined.
static bool set_up(Walk *w, const char *name, ResolveMode mode, Recall recall,
                   std::size_t work_limit)
{
    wb_init(&w->rname);
    wb_init(&w->link_target);
    wb_init(&w->pending_name);
    loop_sets_init(&w->sets, mode_rules(mode), recall);
    anchor_init(&w->anchor);
    w->current = name;
    w->end = name;
    w->in_pending = false;
    w->name_len = 0;
    w->rules = mode_rules(mode);
    w->follow_links = mode_follows_links(mode);
    w->recall = recall;
    w->replay = recall != Recall::NONE;
    w->bounded = work_limit != SIZE_MAX;
    w->work_left = work_limit;
    w->links_followed = 0;
    w->error = 0;
    w->operand = name;
    w->mode = mode;
    w->walked_again = nullptr;
    if (name[0] == '/') {
        w->rname.data[0] = '/';
        w->dest = 1;
    } else {
        std::ptrdiff_t len = load_current_directory(&w->rname);
        if (len < 0)
            return false;
        w->dest = static_cast<std::size_t>(len);
    }
    return true;
}

static char *finish(Walk *w)
{
    w->dest = without_trailing_slash(w->rname.data, w->dest);
    release(w);
    w->rname.data[w->dest] = '\0';
    char *result = wb_take_exact(&w->rname, w->dest + 1);
    if (result == nullptr)
        out_of_memory();
    return result;
}

// Grows buf, keeping its bytes, until it holds needed bytes.
static void reserve(WorkBuffer *buf, std::size_t needed)
{
    while (buf->size < needed) {
        if (!wb_grow_preserve(buf))
            out_of_memory();
    }
}

// Appends the component (len bytes at start) to the prefix, with the "/" in
// front of it that the prefix needs.
static void append_component(Walk *w, const char *start, std::size_t len)
{
    w->dest = with_separator(w->rname.data, w->dest);
    // Keep room for the component, its NUL and a directory test's "/".
    reserve(&w->rname, w->dest + len + 2);
    memcpy(w->rname.data + w->dest, start, len);
    w->dest += len;
    w->rname.data[w->dest] = '\0';
}

// Reads the target of the link named by rname into link_target and returns
// its length, or -1 with readlink()'s errno (EINVAL: not a link). A result
// that fills the buffer may have been cut short, so the buffer grows and the
// link is read again.
static ssize_t read_target(Walk *w)
{
    for (;;) {
        ssize_t n = anchor_readlink(&w->anchor, w->rname.data, w->dest, w->link_target.data,
                                    w->link_target.size - 1);
        if (n < 0 || static_cast<std::size_t>(n) < w->link_target.size - 1)
            return n;
        if (!wb_grow_discard(&w->link_target))
            out_of_memory();
    }
}

// The rule for an error at the component just appended: a missing last
// component is what the mode may accept.
static Next error_rule(Walk *w, int error, bool only_slashes_follow)
{
    if (w->rules.accepts_missing_last && error == ENOENT && only_slashes_follow)
        return Next::GO_ON;
    w->error = error;
    return Next::FAILED;
}

// Whether the component just appended can be reached as a directory.
static bool reachable_as_directory(Walk *w)
{
    w->rname.data[w->dest] = '/';
    w->rname.data[w->dest + 1] = '\0';
    return anchor_access(&w->anchor, w->rname.data, w->dest + 1) == 0;
}

// The component just appended is no link, could not be read as one (error),
// or links are not followed: test as much of it as the mode asks.
static Next test_existence(Walk *w, int error)
{
    if (loop_sets_started(&w->sets))
        loop_sets_appended(&w->sets, remaining_at(w, w->end), error);
    if (!w->rules.tests_existence)
        return anchor_lost(&w->anchor) ? error_rule(w, error, false) : Next::GO_ON;
    const char *end = w->end;
    if (*end == '/' && needs_directory(end)) {
        if (reachable_as_directory(w))
            return Next::GO_ON;
        error = errno;
    } else if (!w->follow_links) {
        // Only the last component is tested.
        if (*end != '\0' || anchor_access(&w->anchor, w->rname.data, w->dest) == 0)
            return Next::GO_ON;
        error = errno;
    } else if (error == EINVAL) {
        return Next::GO_ON; // there, and no link
    }
    return error_rule(w, error, only_slashes(end));
}

// Makes the target in link_target (target_len bytes), followed by the
// unprocessed rest of the current name (rest_len bytes at end), the new
// current name, walked from its start, and takes the link's component off the
// prefix (all of the prefix, for an absolute target). The current name ends
// at the last byte of pending_name, so the target is written over the bytes
// already read in front of the rest, and the rest stays where it is. Only
// when they leave too little room, which means the name no longer fits, does
// the buffer grow and the rest move to its new end; since the buffer at
// least doubles each time, all the moving costs no more than the buffer's
// final size, and splicing costs the target's length however long the rest.
static void splice_target(Walk *w, std::size_t target_len, std::size_t rest_len)
{
    w->link_target.data[target_len] = '\0';
    if (loop_sets_started(&w->sets))
        loop_sets_splice(&w->sets, w->current, static_cast<std::size_t>(w->end - w->current),
                         w->link_target.data, target_len);
    WorkBuffer *pending = &w->pending_name;
    std::size_t rest_offset =
        w->in_pending ? static_cast<std::size_t>(w->end - pending->data) : 0;
    if (!w->in_pending || rest_offset < target_len) {
        reserve(pending, target_len + rest_len + 1);
        const char *rest = w->in_pending ? pending->data + rest_offset : w->end;
        rest_offset = pending->size - 1 - rest_len;
        memmove(pending->data + rest_offset, rest, rest_len + 1);
    }
    char *start = splice_in_front(pending->data + rest_offset, w->link_target.data, target_len,
                                  nullptr, 0);
    w->in_pending = true;
    w->name_len = target_len + rest_len;
    w->current = start;
    w->end = start;
    // The prefix never loses its root: an absolute target keeps that alone.
    const std::size_t kept = splice_kept(w->rname.data, w->dest, w->link_target.data);
    cut_prefix(w, kept != 0 ? kept : 1);
}

// Takes the cost of a system call on a name of n bytes, or of n bytes of
// target spliced in, off the work the walk may still do; false when that
// is spent.
static bool charge(Walk *w, std::size_t n)
{
    if (!w->bounded)
        return true;
    const std::size_t cost = n < SIZE_MAX - REPLAY_CALL_WORK ? n + REPLAY_CALL_WORK : SIZE_MAX;
    if (w->work_left < cost)
        return false;
    w->work_left -= cost;
    return true;
}

static std::size_t rest_length(const Walk *w)
{
    return w->in_pending ? remaining_at(w, w->end) : strlen(w->end);
}

// The work that the walk repeated without remembered answers may do (see
// walk_again()); tests change it.
static constinit std::size_t replay_work_limit = REPLAY_WORK_LIMIT;
static constinit unsigned long replays_cut = 0;

static char *walk_recalling(const char *name, ResolveMode mode, Recall recall,
                           std::size_t work_limit, bool *past_bound);

// Walks the name again, where this walk may, since its answer may not be the
// walk without remembered answers'. The repeated walk keeps the answers
// that are that walk's (Recall::EXACT); where it cannot tell, that walk is
// made. Walking links whose answers met loops again takes time exponential
// in the depth of a tree whose links name each other many times, so each
// may do only so much work. WALKED_AGAIN when it finished, with its answer
// in w->walked_again (null: its error in w->error); UNSURE from the
// repeated walk itself, whose driver makes the walk without answers; GO_ON
// when this walk goes on: past the bound, and then it asks no more, or
// when it may not walk again.
static Next walk_again(Walk *w)
{
    if (!w->replay)
        return Next::GO_ON;
    if (w->recall == Recall::EXACT)
        return Next::UNSURE;
    bool cut = false;
    char *result = walk_recalling(w->operand, w->mode, Recall::EXACT, replay_work_limit, &cut);
    if (!cut) {
        w->walked_again = result;
        w->error = result != nullptr ? 0 : errno;
        return Next::WALKED_AGAIN;
    }
    ++replays_cut;
    w->replay = false;
    return Next::GO_ON;
}

// The link just met was met in this directory before and its target walked
// completely: take the prefix at which it ended instead of walking it again,
// and test its last component against the new rest where it needs it.
static Next take_answer(Walk *w, const TakenAnswer *m)
{
    reserve(&w->rname, m->end + 2);
    anchor_cut(&w->anchor, loop_sets_spell_answer(&w->sets, w->rname.data) + 1);
    w->dest = m->end;
    if (m->slash)
        w->rname.data[w->dest++] = '/';
    if (m->tail == TailKind::NONE)
        return Next::GO_ON;
    const char *end = w->end;
    const bool directory = m->tail == TailKind::EMPTY ? *end == '/' && needs_directory(end)
                                                      : *end == '\0' || needs_directory(end);
    int error = m->error;
    if (directory) {
        if (reachable_as_directory(w))
            return Next::GO_ON;
        error = errno;
    } else if (error == EINVAL) {
        return Next::GO_ON;
    }
    return error_rule(w, error, m->tail != TailKind::DOTS && only_slashes(end));
}

// Past LINK_CHECK_THRESHOLD links: ask the loop sets for their verdict on
// the link just appended, and walk its target, take its remembered answer,
// or leave it unfollowed as a loop.
static Next meet_checked_link(Walk *w, const char *start, std::size_t len,
                              std::size_t target_len)
{
    const std::size_t at = static_cast<std::size_t>(start - w->current);
    if (!loop_sets_started(&w->sets) && !w->in_pending)
        w->name_len = at + strlen(start);
    const std::size_t rest_len = rest_length(w);
    // Where a loop fails the name, the walk without answers fails it too.
    const LinkMeeting meeting{w->current, w->name_len, at, !w->in_pending, w->rname.data,
                              w->dest, len, rest_len, w->replay && !w->rules.loop_fails};
    TakenAnswer answer;
    switch (loop_sets_meet(&w->sets, &meeting, &answer)) {
    case Verdict::FOLLOW:
        splice_target(w, target_len, rest_len);
        return Next::GO_ON;
    case Verdict::TAKE_ANSWER:
        // Walking the target found a loop, which left a link unfollowed: the
        // walk without answers may find others.
        if (answer.met_loop) {
            const Next again = walk_again(w);
            if (again != Next::GO_ON)
                return again;
        }
        return take_answer(w, &answer);
    case Verdict::LOOP_ELSEWHERE: {
        const Next again = walk_again(w);
        if (again != Next::GO_ON)
            return again;
        break;
    }
    case Verdict::UNSURE:
        return Next::UNSURE;
    case Verdict::LOOP:
        break;
    }
    if (w->rules.loop_fails) {
        w->error = ELOOP;
        return Next::FAILED;
    }
    return Next::GO_ON; // the link stays in the prefix unfollowed
}

// One component of the current name, from w->end on.
static Next walk_component(Walk *w)
{
    w->end = after_slashes(w->end);
    if (*w->end == '\0')
        return Next::DONE;
    if (loop_sets_inside_links(&w->sets))
        loop_sets_component_starts(&w->sets, remaining_at(w, w->end), w->rname.data, w->dest);

    const char *start = w->end;
    w->end = component_end(start);
    switch (component_kind(start)) {
    case ComponentKind::DOT:
        if (loop_sets_wants_dot(&w->sets))
            loop_sets_dot(&w->sets, remaining_at(w, start));
        return Next::GO_ON;
    case ComponentKind::DOT_DOT:
        drop_last_component(w);
        return Next::GO_ON;
    case ComponentKind::NAME:
        break;
    }
    const std::size_t len = static_cast<std::size_t>(w->end - start);
    append_component(w, start, len);
    if (!w->follow_links)
        return test_existence(w, 0);
    if (!charge(w, w->dest))
        return Next::PAST_BOUND;
    const ssize_t n = read_target(w);
    if (n < 0)
        return test_existence(w, errno);
    const std::size_t target_len = static_cast<std::size_t>(n);
    if (!charge(w, target_len))
        return Next::PAST_BOUND;
    if (w->links_followed >= LINK_CHECK_THRESHOLD)
        return meet_checked_link(w, start, len, target_len);
    ++w->links_followed;
    w->link_target.data[target_len] = '\0';
    splice_target(w, target_len, rest_length(w));
    return Next::GO_ON;
}

// Walks name, taking the remembered answers that recall says. A walk with a
// bound (work_limit below SIZE_MAX) sets *past_bound and returns null when
// it has done all the work it may.
static char *walk_recalling(const char *name, ResolveMode mode, Recall recall,
                           std::size_t work_limit, bool *past_bound)
{
    Walk w;
    if (!set_up(&w, name, mode, recall, work_limit))
        return fail(&w, errno);
    for (;;) {
        switch (walk_component(&w)) {
        case Next::GO_ON:
            break;
        case Next::DONE:
            return finish(&w);
        case Next::FAILED:
            return fail(&w, w.error);
        case Next::WALKED_AGAIN:
            release(&w);
            wb_release(&w.rname);
            if (w.walked_again == nullptr)
                errno = w.error;
            return w.walked_again;
        case Next::PAST_BOUND:
            if (past_bound == nullptr)
                abort(); // only a walk with a bound stops there
            *past_bound = true;
            release(&w);
            wb_release(&w.rname);
            return nullptr;
        case Next::UNSURE:
            // The walk without answers, with all the work it may do: it
            // finishes wherever it did when it was the repeated walk.
            release(&w);
            wb_release(&w.rname);
            return walk_recalling(name, mode, Recall::NONE, work_limit, past_bound);
        }
    }
}

// The entry points' walk: every remembered answer taken, or none.
static char *walk(const char *name, ResolveMode mode, bool remember, std::size_t work_limit,
                  bool *past_bound)
{
    return walk_recalling(name, mode, remember ? Recall::EVERY : Recall::NONE, work_limit,
                          past_bound);
}

// Sets errno and returns false for a request that cannot be walked.
static bool valid_request(const char *name, ResolveMode mode)
{
    if (!mode_is_valid(mode) || name == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (name[0] == '\0') {
        errno = ENOENT;
        return false;
    }
    return true;
}

char *resolve_canonical(const char *name, ResolveMode mode)
{
    if (!valid_request(name, mode))
        return nullptr;
    // A name that the kernel can walk in one go needs no component walk.
    if (mode_follows_links(mode)) {
        if (char *found = kernel_walk_resolve(name, mode))
            return found;
    }
    return walk(name, mode, true, SIZE_MAX, nullptr);
}

char *resolve_canonical_walked(const char *name, ResolveMode mode)
{
    if (!valid_request(name, mode))
        return nullptr;
    return walk(name, mode, true, SIZE_MAX, nullptr);
}

char *resolve_canonical_unremembered(const char *name, ResolveMode mode)
{
    if (!valid_request(name, mode))
        return nullptr;
    return walk(name, mode, false, SIZE_MAX, nullptr);
}

void resolve_set_replay_work_limit(std::size_t limit)
{
    replay_work_limit = limit;
}

unsigned long resolve_replays_cut()
{
    return replays_cut;
}
