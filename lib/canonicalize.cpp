#include "canonicalize.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <type_traits>
#include <unistd.h>

#include "kernel_walk.hpp"
#include "must_alloc.hpp"

static_assert(alignof(WorkBuffer) >= alignof(std::max_align_t));
static_assert(sizeof(WorkBuffer::inline_storage) == WORK_BUFFER_INLINE_SIZE);
static_assert(std::is_standard_layout_v<WorkBuffer>);
static_assert(!std::is_copy_constructible_v<WorkBuffer> && !std::is_move_constructible_v<WorkBuffer>);
static_assert(std::is_standard_layout_v<LinkVisit>);

// ---------------------------------------------------------------------------
// Work buffers

static bool wb_on_heap(const WorkBuffer *buf)
{
    return buf->data != buf->inline_storage;
}

void wb_init(WorkBuffer *buf)
{
    buf->data = buf->inline_storage;
    buf->size = WORK_BUFFER_INLINE_SIZE;
}

bool wb_grow_discard(WorkBuffer *buf)
{
    std::size_t new_size = buf->size * 2;
    bool overflow = new_size < buf->size;
    // Free before allocating so that two blocks are never held at once.
    if (wb_on_heap(buf))
        free(buf->data);
    wb_init(buf);
    if (overflow) {
        errno = ENOMEM;
        return false;
    }
    char *block = static_cast<char *>(malloc(new_size));
    if (block == nullptr)
        return false;
    buf->data = block;
    buf->size = new_size;
    return true;
}

bool wb_grow_preserve(WorkBuffer *buf)
{
    std::size_t new_size = buf->size * 2;
    bool overflow = new_size < buf->size;
    if (!wb_on_heap(buf)) {
        // An in-object buffer is always 1024 bytes, so this guards only a
        // corrupted size; copying size bytes into a wrapped block would
        // overrun it.
        if (overflow) {
            errno = ENOMEM;
            return false;
        }
        char *block = static_cast<char *>(malloc(new_size));
        if (block == nullptr)
            return false;
        memcpy(block, buf->inline_storage, buf->size);
        buf->data = block;
        buf->size = new_size;
        return true;
    }
    if (overflow) {
        free(buf->data);
        wb_init(buf);
        errno = ENOMEM;
        return false;
    }
    char *block = static_cast<char *>(realloc(buf->data, new_size));
    if (block == nullptr) {
        int saved = errno;
        free(buf->data);
        wb_init(buf);
        errno = saved;
        return false;
    }
    buf->data = block;
    buf->size = new_size;
    return true;
}

char *wb_take_exact(WorkBuffer *buf, std::size_t n)
{
    if (!wb_on_heap(buf)) {
        char *copy = static_cast<char *>(malloc(n));
        if (copy != nullptr)
            memcpy(copy, buf->inline_storage, n);
        return copy;
    }
    char *shrunk = static_cast<char *>(realloc(buf->data, n));
    return shrunk != nullptr ? shrunk : buf->data;
}

void wb_release(WorkBuffer *buf)
{
    if (wb_on_heap(buf)) {
        int saved = errno;
        free(buf->data);
        errno = saved;
    }
    wb_init(buf);
}

// ---------------------------------------------------------------------------
// Link-loop detection set

// The full 32-bit value of string_hash_rot9, before its reduction.
static std::uint32_t rot9_value(const char *text)
{
    std::uint32_t h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p) {
        // The byte counts as a signed 8-bit value; adding its two's
        // complement in 32 bits is the same as subtracting for 0x80..0xFF.
        std::uint32_t byte = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(*p)));
        h = ((h << 9) | (h >> 23)) + byte;
    }
    return h;
}

std::size_t string_hash_rot9(const char *text, std::size_t n)
{
    return rot9_value(text) % n;
}

// The inode is mixed into the name's full hash before the one reduction.
// Reducing the name's hash first would leave it below the bucket count, so
// the XOR could change only its low bits: all visits in one directory would
// then share a handful of buckets, too few for the table's used-bucket
// growth test ever to fire, and a long chain of links would cost time
// quadratic in its length. The XOR alone is not enough either: to a bucket
// count that divides 2^9 - 1, as 73 does, the rotation by 9 is a plain sum
// of the bytes, so names such as l0 .. l9999 fall into a few dozen buckets
// and the table stays at 73 whatever the inode. Multiplying by 2^64 divided
// by the golden ratio and keeping the high half gives every bit of the key
// a say in the remainder.
static std::size_t mix_inode(const char *name, std::uint64_t inode, std::size_t bucket_count)
{
    const std::uint64_t key = (std::uint64_t{rot9_value(name)} ^ inode) * 0x9E3779B97F4A7C15u;
    return static_cast<std::size_t>((key >> 32) % bucket_count);
}

std::size_t link_visit_hash(const void *entry, std::size_t bucket_count)
{
    const LinkVisit *visit = static_cast<const LinkVisit *>(entry);
    return mix_inode(visit->name, visit->inode, bucket_count);
}

bool link_visit_equal(const void *sought, const void *stored)
{
    const LinkVisit *a = static_cast<const LinkVisit *>(sought);
    const LinkVisit *b = static_cast<const LinkVisit *>(stored);
    return a->inode == b->inode && a->device == b->device && strcmp(a->name, b->name) == 0;
}

// The name lives in the entry's own block, right after the record.
void link_visit_free(void *entry)
{
    free(entry);
}

bool visited_links_record(VisitedLinks *set, const char *name, const struct stat *st)
{
    if (set == nullptr)
        return true;
    // One block for the record and its name: a long chain of links pays one
    // allocation per visit, not two. The name is in memory, so the size
    // cannot wrap.
    const std::size_t len = strlen(name);
    LinkVisit *visit = static_cast<LinkVisit *>(must_alloc(sizeof *visit + len + 1));
    visit->name = reinterpret_cast<char *>(visit + 1);
    memcpy(visit->name, name, len + 1);
    visit->inode = st->st_ino;
    visit->device = st->st_dev;
    void *stored = ht_insert(set, visit);
    if (stored == nullptr)
        out_of_memory();
    if (stored != visit) {
        link_visit_free(visit);
        return false;
    }
    return true;
}

bool visited_links_seen(const VisitedLinks *set, const char *name, const struct stat *st)
{
    if (set == nullptr)
        return false;
    LinkVisit key{const_cast<char *>(name), static_cast<std::uint64_t>(st->st_ino),
                  static_cast<std::uint64_t>(st->st_dev)};
    return ht_find(set, &key) != nullptr;
}

// ---------------------------------------------------------------------------
// Links whose target is still being walked
//
// The visit set only catches a loop that brings back the same remaining name
// in the same directory. A link whose target runs through the link itself
// with more after it (l -> l/x, or a -> b/x with b -> a) makes the name longer
// on every round and never repeats it. Such a link is met again, in the same
// directory, while the text of its own target is still being walked; from
// there the walk can only go round once more with a longer name. So the
// resolver also keeps, from the 21st link on, the links it is inside of, and
// meeting one of them again is a loop like a repeated visit.
//
// A link is inside the walk from the splice of its target until the walk
// starts a component within the rest that followed the link, that is, until
// the unprocessed length of the current name is at most rest_len. The rest is
// always the tail of every later name, and a link met before that point lies
// in front of it, so the rests of the links inside grow from the outermost to
// the innermost: the links form a stack and leave it from the top.

namespace {

struct ActiveLink {
    const char *name;       // the link's component; stored entries own it
    std::uint64_t inode;    // of the directory holding the link
    std::uint64_t device;
    std::size_t rest_len;   // length of the rest that followed the link
    ActiveLink *below;      // the next outer link inside the walk
};

struct ActiveLinks {
    HashTable *table;
    ActiveLink *top;
};

} // namespace

static std::size_t active_link_hash(const void *entry, std::size_t bucket_count)
{
    const ActiveLink *link = static_cast<const ActiveLink *>(entry);
    return mix_inode(link->name, link->inode, bucket_count);
}

static bool active_link_equal(const void *sought, const void *stored)
{
    const ActiveLink *a = static_cast<const ActiveLink *>(sought);
    const ActiveLink *b = static_cast<const ActiveLink *>(stored);
    return a->inode == b->inode && a->device == b->device && strcmp(a->name, b->name) == 0;
}

// The name is stored in the same block, right after the record.
static void active_link_free(void *entry)
{
    free(entry);
}

static bool active_links_contain(const ActiveLinks *links, const char *component,
                                 const struct stat *st)
{
    ActiveLink key{component, static_cast<std::uint64_t>(st->st_ino),
                   static_cast<std::uint64_t>(st->st_dev), 0, nullptr};
    return ht_find(links->table, &key) != nullptr;
}

static void active_links_push(ActiveLinks *links, const char *component, std::size_t len,
                              const struct stat *st, std::size_t rest_len)
{
    // len is the length of a component held in memory, so the sum cannot
    // wrap.
    ActiveLink *link = static_cast<ActiveLink *>(must_alloc(sizeof(ActiveLink) + len + 1));
    char *name = reinterpret_cast<char *>(link + 1);
    memcpy(name, component, len);
    name[len] = '\0';
    link->name = name;
    link->inode = st->st_ino;
    link->device = st->st_dev;
    link->rest_len = rest_len;
    link->below = links->top;
    // The caller has just found no equal link in the table.
    void *stored = ht_insert(links->table, link);
    if (stored == nullptr)
        out_of_memory();
    if (stored != link)
        abort();
    links->top = link;
}

// Drops the links whose target has been walked, now that a component starts
// with remaining bytes of the current name unprocessed.
static void active_links_leave(ActiveLinks *links, std::size_t remaining)
{
    while (links->top != nullptr && links->top->rest_len >= remaining) {
        ActiveLink *link = links->top;
        links->top = link->below;
        if (ht_remove(links->table, link) != link)
            abort(); // every link on the stack is in the table
        active_link_free(link);
    }
}

// ---------------------------------------------------------------------------
// Resolution

// Links followed before the loop checks start.
static constexpr unsigned LINK_CHECK_THRESHOLD = 20;

// Removes the last component of the prefix that ends at *dest, leaving *dest
// just after the slash in front of it. The root stays the root.
static void drop_last_component(const char *start, char **dest)
{
    char *d = *dest;
    if (d > start + 1) {
        --d;
        while (d > start && d[-1] != '/')
            --d;
    }
    *dest = d;
}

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

// Everything one call owns, and where its walk stands.
struct Resolution {
    WorkBuffer rname;         // the resolved prefix, always starting with "/"
    WorkBuffer link_target;
    WorkBuffer pending_name;
    VisitedLinks *visited;    // both sets are null until the 21st link
    ActiveLinks active;
    // The current name is the caller's text until the first link is
    // spliced, and lives in pending_name from then on, name_len bytes long.
    const char *current;
    const char *end;          // the walk's position in it
    bool in_pending;
    std::size_t name_len;
};

} // namespace

static void release_sets(Resolution *r)
{
    int saved = errno;
    if (r->visited != nullptr)
        ht_destroy(r->visited);
    if (r->active.table != nullptr)
        ht_destroy(r->active.table);
    errno = saved;
}

static char *fail(Resolution *r, int error)
{
    release_sets(r);
    wb_release(&r->rname);
    wb_release(&r->link_target);
    wb_release(&r->pending_name);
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

// Reads the target of the link named by rname into link_target and returns
// its length, or -1 with readlink()'s errno (EINVAL: not a link). A result
// that fills the buffer may have been cut short, so the buffer grows and the
// link is read again.
static ssize_t read_target(Resolution *r)
{
    for (;;) {
        ssize_t n = readlink(r->rname.data, r->link_target.data, r->link_target.size - 1);
        if (n < 0 || static_cast<std::size_t>(n) < r->link_target.size - 1)
            return n;
        if (!wb_grow_discard(&r->link_target))
            out_of_memory();
    }
}

static void create_sets(Resolution *r)
{
    r->visited = ht_create(VISITED_LINKS_INITIAL_SIZE, nullptr, link_visit_hash,
                           link_visit_equal, link_visit_free);
    if (r->visited == nullptr)
        out_of_memory();
    r->active.table = ht_create(VISITED_LINKS_INITIAL_SIZE, nullptr, active_link_hash,
                                active_link_equal, active_link_free);
    if (r->active.table == nullptr)
        out_of_memory();
}

// Makes the target in link_target, followed by the unprocessed rest of the
// current name (rest_len bytes at end), the new current name, walked from its
// start. The rest moves with memmove, so the cost does not grow with the
// number of links followed.
static void splice_target(Resolution *r, std::size_t target_len, std::size_t rest_len)
{
    std::size_t end_offset = static_cast<std::size_t>(r->end - r->current);
    while (r->pending_name.size <= target_len + rest_len) {
        if (!wb_grow_preserve(&r->pending_name))
            out_of_memory();
        if (r->in_pending)
            r->end = r->pending_name.data + end_offset;
    }
    memmove(r->pending_name.data + target_len, r->end, rest_len + 1);
    memcpy(r->pending_name.data, r->link_target.data, target_len);
    r->in_pending = true;
    r->name_len = target_len + rest_len;
    r->current = r->pending_name.data;
    r->end = r->current;
}

char *resolve_canonical(const char *name, ResolveMode mode)
{
    if ((mode & 3) == 3 || name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (name[0] == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    // A name that the kernel can walk in one go needs no component walk.
    if ((mode & RESOLVE_NO_LINKS) == 0) {
        if (char *found = kernel_walk_resolve(name))
            return found;
    }
    const ResolveMode rule = mode & 3;
    const bool follow_links = (mode & RESOLVE_NO_LINKS) == 0;

    Resolution r;
    wb_init(&r.rname);
    wb_init(&r.link_target);
    wb_init(&r.pending_name);
    r.visited = nullptr;
    r.active = {nullptr, nullptr};
    r.current = name;
    r.end = name;
    r.in_pending = false;
    r.name_len = 0;

    char *dest; // one past the prefix in rname
    if (name[0] == '/') {
        r.rname.data[0] = '/';
        dest = r.rname.data + 1;
    } else {
        std::ptrdiff_t len = load_current_directory(&r.rname);
        if (len < 0)
            return fail(&r, errno);
        dest = r.rname.data + len;
    }
    unsigned links_followed = 0;

    for (;;) {
        while (*r.end == '/')
            ++r.end;
        if (*r.end == '\0')
            break;
        if (r.active.top != nullptr)
            active_links_leave(&r.active, r.name_len - static_cast<std::size_t>(r.end - r.current));

        const char *start = r.end;
        // The C library's search reads the name a word or a vector at a
        // time, where a loop here would take every byte in turn.
        r.end = strchrnul(start, '/');
        const char *const end = r.end;
        const std::size_t len = static_cast<std::size_t>(end - start);

        if (len == 1 && start[0] == '.')
            continue;
        if (len == 2 && start[0] == '.' && start[1] == '.') {
            drop_last_component(r.rname.data, &dest);
            continue;
        }

        if (dest[-1] != '/')
            *dest++ = '/';
        // Keep room for the component, its NUL and a directory test's "/".
        while (r.rname.size - static_cast<std::size_t>(dest - r.rname.data) < len + 2) {
            std::size_t offset = static_cast<std::size_t>(dest - r.rname.data);
            if (!wb_grow_preserve(&r.rname))
                out_of_memory();
            dest = r.rname.data + offset;
        }
        char *component = dest;
        memcpy(component, start, len);
        dest += len;
        *dest = '\0';

        int error = 0;
        if (follow_links) {
            ssize_t n = read_target(&r);
            if (n < 0) {
                error = errno;
            } else {
                const std::size_t target_len = static_cast<std::size_t>(n);
                const bool checked = links_followed >= LINK_CHECK_THRESHOLD;
                struct stat dir_status;
                if (!checked) {
                    ++links_followed;
                } else {
                    // Examine the directory holding the link: cut the prefix
                    // before the component for the call.
                    char saved = *component;
                    *component = '\0';
                    int status = stat(r.rname.data, &dir_status);
                    *component = saved;
                    if (status != 0)
                        return fail(&r, errno);
                    if (r.visited == nullptr)
                        create_sets(&r);
                    // The remaining name runs from the component to the end
                    // of the current name; the component itself ends at the
                    // NUL written after it in rname.
                    // Recording tells whether the visit was known, with one
                    // lookup instead of two; the active links are asked
                    // first, so a loop found there records nothing.
                    if (active_links_contain(&r.active, component, &dir_status)
                        || !visited_links_record(r.visited, start, &dir_status)) {
                        if (rule == RESOLVE_MISSING)
                            continue; // the link stays in the prefix unfollowed
                        return fail(&r, ELOOP);
                    }
                }

                r.link_target.data[target_len] = '\0';
                std::size_t rest_len = r.in_pending
                    ? r.name_len - static_cast<std::size_t>(end - r.current)
                    : strlen(end);
                if (checked)
                    active_links_push(&r.active, component, len, &dir_status, rest_len);
                splice_target(&r, target_len, rest_len);
                if (r.link_target.data[0] == '/')
                    dest = r.rname.data + 1;
                else
                    drop_last_component(r.rname.data, &dest);
                continue;
            }
        }

        // Not a link, not readable as one, or links are not followed.
        if (rule == RESOLVE_MISSING)
            continue;
        if (*end == '/' && needs_directory(end)) {
            dest[0] = '/';
            dest[1] = '\0';
            if (faccessat(AT_FDCWD, r.rname.data, F_OK, AT_EACCESS) == 0)
                continue;
            error = errno;
        } else if (!follow_links) {
            // Only the last component is tested.
            if (*end != '\0')
                continue;
            if (faccessat(AT_FDCWD, r.rname.data, F_OK, AT_EACCESS) == 0)
                continue;
            error = errno;
        } else if (error == EINVAL) {
            continue; // there, and no link
        }
        // A missing last component is what RESOLVE_ALL_BUT_LAST accepts.
        if (rule == RESOLVE_ALL_BUT_LAST && error == ENOENT && only_slashes(end))
            continue;
        return fail(&r, error);
    }

    if (dest > r.rname.data + 1 && dest[-1] == '/')
        --dest;
    release_sets(&r);
    wb_release(&r.link_target);
    wb_release(&r.pending_name);
    *dest = '\0';
    char *result = wb_take_exact(&r.rname, static_cast<std::size_t>(dest - r.rname.data) + 1);
    if (result == nullptr)
        out_of_memory();
    return result;
}
