// Where the package reader puts an entry, and which names it refuses: the same answers for the
// launcher's check and the updater, whatever the archiver wrote.
#include <gtest/gtest.h>

#include <optional>

#include "framework/package.hpp"

namespace zorvan::framework {
namespace {

struct NameCase {
    const char* name;
    std::optional<const char*> destination;  // nullopt: refused
};

TEST(PackageEntryDestination, PrefixesDroppedBackslashesSeparateHostileNamesRefused) {
    const NameCase cases[] = {
        {"install.json", "install.json"},
        {"data/level1.txt", "data/level1.txt"},
        {"data//./x/../level1.txt", "data/level1.txt"},
        {"data/", "data"},
        {"./", ""},
        // Written by some Windows archivers, or by hand: kept inside the game folder.
        {"/abs.txt", "abs.txt"},
        {"\\abs.txt", "abs.txt"},
        {"C:/win.txt", "win.txt"},
        {"C:x.txt", "x.txt"},
        {"data\\bs.txt", "data/bs.txt"},
        {"a/..\\b.txt", "b.txt"},
        {"...a", "...a"},
        {"con.d/x", std::nullopt},
        {"console.txt", "console.txt"},
        {"COM10", "COM10"},
        // Climbing out.
        {"", std::nullopt},
        {"..", std::nullopt},
        {"../x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"C:../x", std::nullopt},
        {"a/..\\..\\x", std::nullopt},
        // Names Windows cannot hold as ordinary files.
        {"CON", std::nullopt},
        {"data/aux.txt", std::nullopt},
        {"nul", std::nullopt},
        {"Com1.log", std::nullopt},
        {"lpt9", std::nullopt},
        {"CON .txt", std::nullopt},
        {"name:stream", std::nullopt},
        {"data/x:y/z", std::nullopt},
        {"trailing.", std::nullopt},
        {"trailing ", std::nullopt},
        {"dir./x", std::nullopt},
        {"...", std::nullopt},
        {"what?", std::nullopt},
        {"a<b", std::nullopt},
        {"tab\there", std::nullopt},
    };
    for (const NameCase& c : cases) {
        auto destination = package_entry_destination(c.name);
        if (c.destination) {
            ASSERT_TRUE(destination) << c.name << ": " << destination.error();
            EXPECT_EQ(destination->generic_string(), *c.destination) << c.name;
        } else {
            EXPECT_FALSE(destination) << c.name << " -> " << destination->generic_string();
        }
    }
}

TEST(PackageFileName, AnnouncesItsVersion) {
    EXPECT_EQ(version_from_package_name("ZorvanTest-1.4.0-full.nupkg", "ZorvanTest")->to_string(), "1.4.0");
    EXPECT_EQ(version_from_package_name("zorvantest-1.4.0-rc.1-FULL.NUPKG", "ZorvanTest")->to_string(),
              "1.4.0-rc.1");
    for (const char* name :
         {"ZorvanTest-1.4-full.nupkg", "Other-1.4.0-full.nupkg", "ZorvanTest-1.4.0-delta.nupkg",
          "ZorvanTest-1.4.0.nupkg", "ZorvanTest--full.nupkg"}) {
        EXPECT_FALSE(version_from_package_name(name, "ZorvanTest")) << name;
    }
}

}  // namespace
}  // namespace zorvan::framework
