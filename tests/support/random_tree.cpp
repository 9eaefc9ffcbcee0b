/*
 * Builds a random tree on disk and keeps a model of it in step, which the name generator then
 * walks. dirs, parent and entries run in parallel, indexed by directory number, so the three must
 * grow together. Every choice is drawn from the one generator, so adding, dropping or reordering a
 * draw changes all that a seed gives after it.
 */
#include "random_tree.hpp"

#include <algorithm>
#include <utility>

namespace testtree {

RandomTree::RandomTree(const TempTree &tree, unsigned seed, NameTails tails)
    : tree_(tree), rng_(seed), tails_(tails)
{
}

std::string RandomTree::in_dir(std::size_t dir, const std::string &name) const
{
    return dirs[dir].empty() ? name : dirs[dir] + "/" + name;
}

void RandomTree::enter(std::size_t at, const std::string &name, long dir)
{
    entries[at].push_back({name, dir});
    pool.push_back(name);
}

std::size_t RandomTree::add_dir(std::size_t at, const std::string &name)
{
    tree_.mkdir(in_dir(at, name));
    // dirs.size() is the new directory's index only until the push below, so the entry has to be
    // recorded first.
    enter(at, name, static_cast<long>(dirs.size()));
    dirs.push_back(in_dir(at, name));
    parent.push_back(at);
    entries.emplace_back();
    return dirs.size() - 1;
}

void RandomTree::add_dirs(int n)
{
    for (int i = 0; i < n; ++i)
        add_dir(pick(dirs.size()), "d" + std::to_string(i));
}

void RandomTree::add_files(int n)
{
    for (int i = 0; i < n; ++i) {
        const std::size_t at = pick(dirs.size());
        const std::string name = "f" + std::to_string(i);
        files.push_back(in_dir(at, name));
        tree_.file(files.back());
        enter(at, name, -1);
    }
}

void RandomTree::add_links(int n)
{
    for (int i = 0; i < n; ++i) {
        const std::size_t at = pick(dirs.size());
        const std::string name = "l" + std::to_string(i);
        // The target is drawn before the link is entered, so the walk cannot step onto the link
        // being made.
        const std::string target
            = pick(3) == 0 ? tree_.root() + "/" + random_name(0, 3) : random_name(at, 3);
        tree_.symlink(target, in_dir(at, name));
        enter(at, name, -1);
    }
}

std::string RandomTree::random_name(std::size_t from, int max_components)
{
    std::string s;
    // Index of the directory the walk stands in, or -1 once that is unknown.
    long cur = static_cast<long>(from);
    const int n = 1 + static_cast<int>(pick(static_cast<std::size_t>(max_components)));
    for (int i = 0; i < n; ++i) {
        std::string comp;
        // Of ten values, 0 to 5 take a known entry, 6 gives "..", 7 "." and 8 or 9 a pool name.
        // Where the place is unknown or empty, 0 to 5 fall through to ".." as well.
        const std::size_t r = pick(10);
        const auto *here = cur >= 0 ? &entries[static_cast<std::size_t>(cur)] : nullptr;
        if (here != nullptr && r < 6 && !here->empty()) {
            const Entry &e = (*here)[pick(here->size())];
            comp = e.name;
            cur = e.dir;
        } else if (r < 7) {
            comp = "..";
            if (cur >= 0)
                cur = static_cast<long>(parent[static_cast<std::size_t>(cur)]);
        } else if (r < 8) {
            comp = ".";
        } else {
            comp = pool[pick(pool.size())];
            cur = -1;
        }
        s += (i ? (pick(6) ? "/" : "//") : "") + comp;
    }
    // A single tail takes no draw to choose, so that a test with one keeps
    // the names its seeds have always given.
    if (tails_.count > 0 && pick(tails_.one_in) == 0)
        s += tails_.tails[tails_.count == 1 ? 0 : pick(tails_.count)];
    return s;
}

std::vector<RandomName> RandomTree::names(int count, int max_components,
                                          const std::vector<std::size_t> &avoid)
{
    std::vector<RandomName> out;
    for (int i = 0; i < count; ++i) {
        std::size_t from = pick(dirs.size());
        // An avoided directory is replaced, not drawn again, so this ends even when avoid lists
        // them all.
        if (std::find(avoid.begin(), avoid.end(), from) != avoid.end())
            from = 0;
        const bool absolute = pick(3) == 0;
        std::string rel = random_name(absolute ? 0 : from, max_components);
        std::string name = absolute ? tree_.root() + "/" + rel : rel;
        out.push_back({from, tree_.path(dirs[from]), std::move(rel), absolute, std::move(name)});
    }
    return out;
}

void symlink_chain(const TempTree &tree, const std::string &prefix, int n, const std::string &target)
{
    // With prefix "c" and n 3 this makes c1 -> c2, c2 -> c3 and c3 -> target; with n 0 it makes
    // nothing.
    for (int i = 1; i <= n; ++i)
        tree.symlink(i == n ? target : prefix + std::to_string(i + 1), prefix + std::to_string(i));
}

} // namespace testtree
