// The link tree that the resolver's tests share.
//
// Built in a TempTree's root, relative to it (R is the root):
//
//   d/  d/sub/  d/f  f  x            directories and files
//   t/l -> ../x                      a relative target that climbs
//   abs -> R/d   rel -> d            absolute and relative
//   flink -> f   l -> d   m -> l     a file, a link to a link
//   sl -> ./                         a directory with a trailing slash
//   dangling -> missing_target   dangling_deep -> nowhere/deeper
//   a -> b   b -> a   q -> a   self -> self      loops
//   grow -> grow/y   ga -> gb/x   gb -> ga       names that grow for ever
//   lp1 .. lp20 -> l/../l   mp1 .. mp20 -> l/../m   sp1 .. sp20 -> sl/sl
//                                    chains that reach their last link
//                                    after 20 others
//   c1 .. c100 -> d/f                a chain of 100 links, alternately
//                                    absolute and relative
#pragma once

#include "temp_tree.hpp"

namespace testtree {

void build_link_tree(const TempTree &tree);

} // namespace testtree
