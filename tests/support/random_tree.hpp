// Random trees of directories, files and links, and random names over them.
//
// A RandomTree fills a TempTree from one seed, in steps the test chooses:
// directories d0, d1, ... each inside one made before it, files f0, f1, ...,
// links l0, l1, ... whose targets are random names (a third of them
// absolute), chains of links, and whatever entries the test makes itself. It
// remembers where each directory is and what it holds, so that a random name
// mostly walks through entries that are there, and it keeps a pool of every
// name made, which a name may use anywhere. The same seed and the same steps
// give the same tree and the same names.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "temp_tree.hpp"

namespace testtree {

// How random names end: one time in `one_in`, one of `count` tails. Link
// targets end the same way.
struct NameTails {
    const char *const *tails;
    std::size_t count;
    std::size_t one_in;
};

// A random name and the directory it is resolved from.
struct RandomName {
    std::size_t from;  // index of that directory
    std::string cwd;   // its absolute name
    std::string rel;   // the name from `from`, or from the root when absolute
    bool absolute;
    std::string name;  // rel, or the root's name, "/" and rel
};

class RandomTree {
public:
    struct Entry {
        std::string name;
        long dir; // index of the directory it is, or -1
    };

    RandomTree(const TempTree &tree, unsigned seed, NameTails tails);

    // Directories by index, 0 being the root, with their parents and their
    // entries; and every component name met anywhere, "nope" among them.
    std::vector<std::string> dirs{""};
    std::vector<std::size_t> parent{0};
    std::vector<std::vector<Entry>> entries{1};
    std::vector<std::string> pool{"nope"};
    // Every file made by add_files(), relative to the root.
    std::vector<std::string> files;

    // A number below n from the tree's generator.
    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
    // name inside directory dir, relative to the root.
    std::string in_dir(std::size_t dir, const std::string &name) const;

    // Records an entry that the caller made: name in directory at, being
    // directory dir (or -1 for anything else).
    void enter(std::size_t at, const std::string &name, long dir);
    // Makes directory name in directory at; returns its index.
    std::size_t add_dir(std::size_t at, const std::string &name);
    // Make d0 to d<n-1>, f0 to f<n-1> and l0 to l<n-1>, each in a
    // directory picked among those made so far.
    void add_dirs(int n);
    void add_files(int n);
    void add_links(int n);

    // A relative name walked from directory `from`, of 1 to max_components
    // components: mostly entries that are there, sometimes ".", "..", a run
    // of "/" or any name of the pool; after a file or a link the walk no
    // longer knows where it is. Now and then it ends in one of the tails.
    std::string random_name(std::size_t from, int max_components);
    // count names of up to max_components components, each from a random
    // directory, a third of them absolute. A directory listed in `avoid` is
    // replaced by the root as the one they are resolved from.
    std::vector<RandomName> names(int count, int max_components,
                                  const std::vector<std::size_t> &avoid = {});

private:
    const TempTree &tree_;
    std::mt19937 rng_;
    NameTails tails_;
};

// Links prefix1 -> prefix2 -> ... -> prefix<n> -> target in the tree's root.
void symlink_chain(const TempTree &tree, const std::string &prefix, int n, const std::string &target);

} // namespace testtree
