/*
 * Fills a temporary directory with files, directories and symbolic links for path resolution.
 * Directories are made before what goes into them, but links may be made before their targets,
 * which is what allows loops and forward chains. The chains are generated, the other entries
 * written out one by one.
 */
#include "link_tree.hpp"

#include <string>

#include "random_tree.hpp"

namespace testtree {

void build_link_tree(const TempTree &tree)
{
    const std::string &R = tree.root();
    tree.mkdirs("d/sub");
    tree.file("d/f");
    tree.file("f");
    tree.file("x");
    tree.mkdir("t");
    tree.symlink("../x", "t/l");
    tree.symlink(R + "/d", "abs");
    tree.symlink("d", "rel");
    tree.symlink("f", "flink");
    tree.symlink("missing_target", "dangling");
    tree.symlink("nowhere/deeper", "dangling_deep");
    tree.symlink("b", "a");
    tree.symlink("a", "b");
    tree.symlink("a", "q");
    tree.symlink("self", "self");
    tree.symlink("grow/y", "grow");
    tree.symlink("gb/x", "ga");
    tree.symlink("ga", "gb");
    tree.symlink("d", "l");
    tree.symlink("l", "m");
    tree.symlink("./", "sl");
    // Each of these is reached after 20 other links, so that the loop
    // checks are active when it is met.
    symlink_chain(tree, "lp", 20, "l/../l");
    symlink_chain(tree, "mp", 20, "l/../m");
    symlink_chain(tree, "sp", 20, "sl/sl");
    // Odd links are absolute: c1 points to R/c2, c2 to c3, c99 to R/c100, and c100 ends the chain
    // at d/f.
    for (int i = 1; i <= 100; ++i) {
        const std::string target = i == 100 ? "d/f" : "c" + std::to_string(i + 1);
        tree.symlink(i % 2 ? R + "/" + target : target, "c" + std::to_string(i));
    }
}

} // namespace testtree
