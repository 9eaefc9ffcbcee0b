// Keeping a build tree's install manifest across a test that installs.
//
// cmake --install writes <build dir>/install_manifest.txt, which the target
// "uninstall" reads. A test that installs into a temporary tree would leave
// the manifest of that tree behind in place of the one a user's own
// installation wrote; this record saves the file when it is made and puts
// it back (or removes the test's) when it goes away. The tests that install
// take turns (ctest's resource lock), so no two of them save at once.
#pragma once

#include <cstdio>
#include <string>

namespace testinstall {

class ManifestGuard {
public:
    explicit ManifestGuard(const std::string &build_dir)
        : path_(build_dir + "/install_manifest.txt")
    {
        if (FILE *f = std::fopen(path_.c_str(), "rb")) {
            had_ = true;
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
                saved_.append(buffer, n);
            std::fclose(f);
        }
    }
    ~ManifestGuard()
    {
        if (!had_) {
            std::remove(path_.c_str());
            return;
        }
        if (FILE *f = std::fopen(path_.c_str(), "wb")) {
            std::fwrite(saved_.data(), 1, saved_.size(), f);
            std::fclose(f);
        }
    }
    ManifestGuard(const ManifestGuard &) = delete;
    ManifestGuard &operator=(const ManifestGuard &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::string saved_;
    bool had_ = false;
};

} // namespace testinstall
