#include "canonicalize.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "anchor.hpp"
#include "canonicalize_internal.hpp"
#include "kernel_walk.hpp"
#include "must_alloc.hpp"
#include "visited_links.hpp"
#include "work_buffer.hpp"

// Links followed before the loop checks start.
static constexpr unsigned LINK_CHECK_THRESHOLD = 20;

// Whether what follows a component (beginning with "/") makes it a directory
// by syntax: nothing but slashes, a final ".", or "..", once slashes and
// "./" are skipped.
static bool needs_directory(const char *rest)
{
    const char *p = rest;
    for (;;) {
        while (*p == '/')
            ++p;
        if (p[0] == '.' && p[1] == '/')
            ++p;
        else
            break;
    }
    if (p[0] == '\0')
        return true;
    if (p[0] == '.' && p[1] == '\0')
        return true;
    return p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0');
}

static bool only_slashes(const char *rest)
{
    return rest[strspn(rest, "/")] == '\0';
}

namespace {

// What one step of the walk leaves the loop to do.
enum class Next { GO_ON, DONE, FAILED, REPLAY };

// The last step that changed the prefix, when it appended a component that
// is no link: a link whose target ends there must, when it is met again and
// its answer taken, test that component against its new rest as the walk of
// its target would. inner is the kind of text that lay between the component
// and the point after, where the current name goes on; dot the remaining
// length at the first "." component read since (0: none).
struct Tail {
    bool appended;
    TailKind inner;
    std::size_t after;
    std::size_t dot;
    int error;  // what reading the component as a link gave
};

// Everything one call owns, and where its walk stands.
struct Walk {
    WorkBuffer rname;         // the resolved prefix, always starting with "/"
    WorkBuffer link_target;
    WorkBuffer pending_name;
    Anchor anchor;            // reaches the prefix beyond PATH_MAX
    std::size_t dest;         // one past the prefix in rname
    // The current name is the caller's text until the first link is
    // spliced, and lives in pending_name from then on. Its length is known
    // from then on, and from the first checked link.
    const char *current;
    const char *end;          // the walk's position in it
    bool in_pending;
    std::size_t name_len;
    ResolveMode rule;
    bool follow_links;
    bool remember;            // take the answers of links met again
    std::size_t checked_left; // checked links the walk may still follow
    unsigned links_followed;  // up to LINK_CHECK_THRESHOLD
    LoopSets sets;            // started at the first checked link
    std::size_t low_water;    // no byte of rname below it changed since the
                              // loop sets last read the prefix
    Tail tail;
    std::size_t meetings;     // checked links met
    std::size_t loops;        // loops found, under RESOLVE_MISSING
    std::size_t last_reuse;   // the meeting that last took an answer (0: none)
    std::size_t last_reuse_rest;
    std::size_t previous_length;  // the remaining name at the last meeting
    int error;                // when a step fails
};

} // namespace

static std::size_t remaining_at(const Walk *w, const char *p)
{
    return w->name_len - static_cast<std::size_t>(p - w->current);
}

// Removes the last component of the prefix, leaving dest just after the
// slash in front of it. The root stays the root.
static void drop_last_component(Walk *w)
{
    const char *start = w->rname.data;
    std::size_t d = w->dest;
    if (d > 1) {
        --d;
        while (d > 0 && start[d - 1] != '/')
            --d;
    }
    w->dest = d;
    if (d < w->low_water)
        w->low_water = d;
    anchor_cut(&w->anchor, d);
    w->tail.appended = false;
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
static bool set_up(Walk *w, const char *name, ResolveMode mode, bool remember,
                   std::size_t checked_limit)
{
    wb_init(&w->rname);
    wb_init(&w->link_target);
    wb_init(&w->pending_name);
    loop_sets_init(&w->sets);
    anchor_init(&w->anchor);
    w->current = name;
    w->end = name;
    w->in_pending = false;
    w->name_len = 0;
    w->rule = mode & 3;
    w->follow_links = (mode & RESOLVE_NO_LINKS) == 0;
    w->remember = remember;
    w->checked_left = checked_limit;
    w->links_followed = 0;
    w->tail = {false, TailKind::NONE, 0, 0, 0};
    w->meetings = w->loops = w->last_reuse = w->last_reuse_rest = w->previous_length = 0;
    w->error = 0;
    if (name[0] == '/') {
        w->rname.data[0] = '/';
        w->dest = 1;
    } else {
        std::ptrdiff_t len = load_current_directory(&w->rname);
        if (len < 0)
            return false;
        w->dest = static_cast<std::size_t>(len);
    }
    w->low_water = w->dest;
    return true;
}

static char *finish(Walk *w)
{
    if (w->dest > 1 && w->rname.data[w->dest - 1] == '/')
        --w->dest;
    release(w);
    w->rname.data[w->dest] = '\0';
    char *result = wb_take_exact(&w->rname, w->dest + 1);
    if (result == nullptr)
        out_of_memory();
    return result;
}

// Appends the component (len bytes at start) to the prefix, with the "/" in
// front of it that the prefix needs.
static void append_component(Walk *w, const char *start, std::size_t len)
{
    if (w->rname.data[w->dest - 1] != '/')
        w->rname.data[w->dest++] = '/';
    // Keep room for the component, its NUL and a directory test's "/".
    while (w->rname.size - w->dest < len + 2) {
        if (!wb_grow_preserve(&w->rname))
            out_of_memory();
    }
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
// component is what RESOLVE_ALL_BUT_LAST accepts.
static Next error_rule(Walk *w, int error, bool only_slashes_follow)
{
    if (w->rule == RESOLVE_ALL_BUT_LAST && error == ENOENT && only_slashes_follow)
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
    if (w->sets.started)
        w->tail = {true, TailKind::EMPTY, remaining_at(w, w->end), 0, error};
    if (w->rule == RESOLVE_MISSING)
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
// prefix (all of the prefix, for an absolute target). The rest moves with
// memmove, so the cost does not grow with the number of links followed.
static void splice_target(Walk *w, std::size_t target_len, std::size_t rest_len)
{
    w->link_target.data[target_len] = '\0';
    if (w->sets.started)
        loop_sets_splice(&w->sets, w->current, static_cast<std::size_t>(w->end - w->current),
                         w->link_target.data, target_len);
    std::size_t end_offset = static_cast<std::size_t>(w->end - w->current);
    while (w->pending_name.size <= target_len + rest_len) {
        if (!wb_grow_preserve(&w->pending_name))
            out_of_memory();
        if (w->in_pending)
            w->end = w->pending_name.data + end_offset;
    }
    memmove(w->pending_name.data + target_len, w->end, rest_len + 1);
    memcpy(w->pending_name.data, w->link_target.data, target_len);
    w->in_pending = true;
    w->name_len = target_len + rest_len;
    w->current = w->pending_name.data;
    w->end = w->current;
    if (w->link_target.data[0] == '/') {
        w->dest = 1;
        w->low_water = 1;
        anchor_cut(&w->anchor, 1);
        w->tail.appended = false;
    } else {
        drop_last_component(w);
    }
}

static std::size_t rest_length(const Walk *w)
{
    return w->in_pending ? remaining_at(w, w->end) : strlen(w->end);
}

// The node of the first length bytes of the resolved prefix.
static PrefixName *prefix_node(Walk *w, std::size_t length)
{
    PrefixName *node = loop_sets_prefix(&w->sets, w->rname.data, length, w->low_water);
    w->low_water = w->dest;
    return node;
}

// What lay between the last appended component and a rest of rest_len bytes.
static TailKind tail_kind(const Walk *w, std::size_t rest_len)
{
    const Tail &t = w->tail;
    if (!t.appended || w->rule == RESOLVE_MISSING || t.after < rest_len)
        return TailKind::NONE;
    const TailKind between = t.after == rest_len ? TailKind::EMPTY
        : t.dot > rest_len                       ? TailKind::DOTS
                                                 : TailKind::SLASHES;
    if (t.inner == TailKind::DOTS || between == TailKind::DOTS)
        return TailKind::DOTS;
    if (t.inner == TailKind::SLASHES || between == TailKind::SLASHES)
        return TailKind::SLASHES;
    return TailKind::EMPTY;
}

// Takes off the stack the links whose target has been walked, now that a
// component starts at w->end, and remembers where the targets ended: the
// prefix as it is now. A target during which a loop was found is not
// remembered, since walking it again could find other loops.
static void leave_links(Walk *w)
{
    const std::size_t remaining = remaining_at(w, w->end);
    PrefixName *value = nullptr;
    while (ActiveLink *link = loop_sets_leave(&w->sets, remaining)) {
        if (link->met_in == nullptr || link->loops_before != w->loops)
            continue;
        if (value == nullptr)
            value = prefix_node(w, w->dest);
        const Remembered m{value, w->dest > value->end, tail_kind(w, link->rest_length),
                           w->tail.error};
        loop_sets_remember(&w->sets, link, link->met_in, &m);
    }
}

// Under RESOLVE_MISSING a loop leaves the link in the prefix and the walk
// goes on, so the link at which a loop is found shows in the result. Once
// answers have been taken, the visits inside the skipped targets were never
// recorded, and the walk without remembered answers might have found a loop
// among them earlier. It cannot when this is the first loop of the call and
// either the name grows (a link met inside its own target with more after
// it, which no repeated visit does), or the visit repeated is that of
// meeting k and no answer was taken from meeting k on. A repeated visit
// makes the walk repeat itself from the first visit repeated; every visit
// from k on was recorded, so that is k itself unless the visit just before
// k equals the one just before this meeting. It cannot when no answer was
// taken at meeting k - 1, nor when the previous meeting's remaining name is
// no longer than the rest of the answer taken there, since every visit that
// answer skipped is longer.
static bool same_loop_without_answers(const Walk *w, const ActiveLink *link,
                                    const LinkVisit *visit, const LinkKey *key)
{
    if (w->loops > 0)
        return false;
    std::size_t k;
    if (link->inside) {
        if (!link_keys_same(key, &link->visit->key))
            return true;
        k = link->meeting;
    } else {
        k = visit->meeting;
    }
    if (w->last_reuse >= k)
        return false;
    return w->last_reuse != k - 1 || w->previous_length <= w->last_reuse_rest;
}

// The link just met repeats a visit or is met inside its own target.
static Next loop_found(Walk *w, const ActiveLink *link, const LinkVisit *visit,
                       const LinkKey *key)
{
    if (w->rule != RESOLVE_MISSING) {
        w->error = ELOOP;
        return Next::FAILED;
    }
    if (w->last_reuse != 0 && !same_loop_without_answers(w, link, visit, key))
        return Next::REPLAY;
    ++w->loops;
    w->previous_length = key->length;
    w->tail.appended = false;
    return Next::GO_ON; // the link stays in the prefix unfollowed
}

// The link just met was met in this directory before and its target walked
// completely: take the prefix at which it ended instead of walking it again,
// and test its last component against the new rest where it needs it.
static Next take_answer(Walk *w, const Remembered *m, std::size_t rest_len)
{
    while (w->rname.size < m->value->end + 2) {
        if (!wb_grow_preserve(&w->rname))
            out_of_memory();
    }
    anchor_cut(&w->anchor, loop_sets_spell(&w->sets, w->rname.data, m->value) + 1);
    w->dest = m->value->end;
    if (m->slash)
        w->rname.data[w->dest++] = '/';
    w->low_water = w->dest;
    w->last_reuse = w->meetings;
    w->last_reuse_rest = rest_len;
    if (m->tail == TailKind::NONE) {
        w->tail.appended = false;
        return Next::GO_ON;
    }
    w->tail = {true, m->tail, rest_len, 0, m->error};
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

// From the 21st link on: examine the directory holding the link, look for a
// loop, and either take the link's remembered answer or walk its target.
static Next meet_checked_link(Walk *w, const char *start, std::size_t len,
                              std::size_t target_len)
{
    char *component = w->rname.data + w->dest - len;
    // Cut the prefix before the component for the call.
    struct stat dir_status;
    const char saved = *component;
    *component = '\0';
    const int status = anchor_stat(&w->anchor, w->rname.data, w->dest - len, &dir_status);
    *component = saved;
    if (status != 0) {
        w->error = errno;
        return Next::FAILED;
    }
    const std::size_t at = static_cast<std::size_t>(start - w->current);
    if (!w->sets.started) {
        if (!w->in_pending)
            w->name_len = at + strlen(start);
        loop_sets_start(&w->sets, w->current, w->name_len, at, !w->in_pending);
    }
    ++w->meetings;
    const LinkKey key = loop_sets_visit_key(&w->sets, w->current, at, &dir_status);
    ActiveLink *link = loop_sets_link(&w->sets, component, len, &dir_status);
    // The links inside the walk are asked first, so a loop found there
    // records nothing.
    bool loop = link->inside;
    const LinkVisit *visit =
        loop ? nullptr : loop_sets_record(&w->sets, link, &key, w->meetings, &loop);
    if (loop)
        return loop_found(w, link, visit, &key);
    w->previous_length = key.length;
    const std::size_t rest_len = rest_length(w);
    // Along a chain of links in one directory its node stays the one found
    // last, so finding it costs nothing.
    PrefixName *directory = w->remember ? prefix_node(w, w->dest - len) : nullptr;
    if (directory != nullptr) {
        if (const Remembered *m = loop_sets_answer(link, directory))
            return take_answer(w, m, rest_len);
    }
    if (w->checked_left == 0) {
        w->error = ELOOP;
        return Next::FAILED;
    }
    --w->checked_left;
    link->met_in = directory;
    link->loops_before = w->loops;
    link->meeting = w->meetings;
    link->visit = visit;
    loop_sets_push(&w->sets, link, rest_len);
    splice_target(w, target_len, rest_len);
    return Next::GO_ON;
}

// One component of the current name, from w->end on.
static Next walk_component(Walk *w)
{
    while (*w->end == '/')
        ++w->end;
    if (*w->end == '\0')
        return Next::DONE;
    if (w->sets.top != nullptr)
        leave_links(w);

    const char *start = w->end;
    // The C library's search reads the name a word or a vector at a time,
    // where a loop here would take every byte in turn.
    w->end = strchrnul(start, '/');
    const std::size_t len = static_cast<std::size_t>(w->end - start);
    if (len == 1 && start[0] == '.') {
        if (w->tail.appended && w->tail.dot == 0)
            w->tail.dot = remaining_at(w, start);
        return Next::GO_ON;
    }
    if (len == 2 && start[0] == '.' && start[1] == '.') {
        drop_last_component(w);
        return Next::GO_ON;
    }
    append_component(w, start, len);
    if (!w->follow_links)
        return test_existence(w, 0);
    const ssize_t n = read_target(w);
    if (n < 0)
        return test_existence(w, errno);
    const std::size_t target_len = static_cast<std::size_t>(n);
    if (w->links_followed >= LINK_CHECK_THRESHOLD)
        return meet_checked_link(w, start, len, target_len);
    ++w->links_followed;
    w->link_target.data[target_len] = '\0';
    splice_target(w, target_len, rest_length(w));
    return Next::GO_ON;
}

// Checked links that the walk repeated without remembered answers may
// follow (see walk()); tests lower it.
static constinit std::size_t replay_link_limit = REPLAY_LINK_LIMIT;

static char *walk(const char *name, ResolveMode mode, bool remember, std::size_t checked_limit)
{
    Walk w;
    if (!set_up(&w, name, mode, remember, checked_limit))
        return fail(&w, errno);
    for (;;) {
        switch (walk_component(&w)) {
        case Next::GO_ON:
            break;
        case Next::DONE:
            return finish(&w);
        case Next::FAILED:
            return fail(&w, w.error);
        case Next::REPLAY:
            // The loop may not be the one that the walk without remembered
            // answers finds first: walk the name that way instead. That walk
            // takes time exponential in the depth of a tree whose links
            // name each other many times, so it may follow only so many
            // checked links; past them the name fails with ELOOP, as a
            // loop would, rather than keep the caller waiting for ever.
            release(&w);
            wb_release(&w.rname);
            return walk(name, mode, false, replay_link_limit);
        }
    }
}

// Sets errno and returns false for a request that cannot be walked.
static bool valid_request(const char *name, ResolveMode mode)
{
    if ((mode & 3) == 3 || name == nullptr) {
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
    if ((mode & RESOLVE_NO_LINKS) == 0) {
        if (char *found = kernel_walk_resolve(name, mode))
            return found;
    }
    return walk(name, mode, true, SIZE_MAX);
}

char *resolve_canonical_unremembered(const char *name, ResolveMode mode)
{
    if (!valid_request(name, mode))
        return nullptr;
    return walk(name, mode, false, SIZE_MAX);
}

void resolve_set_replay_link_limit(std::size_t limit)
{
    replay_link_limit = limit;
}
