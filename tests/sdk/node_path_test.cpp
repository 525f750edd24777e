/*
 * Pins down how NodePath splits, normalizes, joins and compares paths, as plain string cases that
 * need no link. The edge cases are the root, the empty path and relative names.
 */
#include <gtest/gtest.h>

#include <oru_sdk/node_path.h>

using zelko::oru_sdk::NodePath;

TEST(NodePath, Parts) {
  struct Case {
    const char* path;
    const char* name;
    const char* parent;
    const char* base;
  };
  // The root is its own parent and has an empty name, the empty path stays empty throughout, and a
  // lone relative name has an empty parent, not "/".
  for (const Case& c : std::vector<Case>{{"/a/b/c", "c", "/a/b", "a"},
                                         {"/a", "a", "/", "a"},
                                         {"/", "", "/", ""},
                                         {"", "", "", ""},
                                         {"/dev 1/pt x", "pt x", "/dev 1", "dev 1"},
                                         {"rel", "rel", "", "rel"}}) {
    NodePath p(c.path);
    EXPECT_EQ(p.get_name(), c.name) << c.path;
    EXPECT_EQ(p.get_parent_path().to_string(), c.parent) << c.path;
    EXPECT_EQ(p.get_base(), c.base) << c.path;
  }
}

TEST(NodePath, CleanupAndJoin) {
  EXPECT_EQ(NodePath::cleanup_path("//a///b/"), "/a/b");
  EXPECT_EQ(NodePath::cleanup_path("/"), "/");
  EXPECT_EQ(NodePath::cleanup_path("///"), "/");
  EXPECT_EQ(NodePath::cleanup_path(""), "");
  EXPECT_EQ(NodePath("/a//b/").to_string(), "/a/b");

  EXPECT_EQ((NodePath("/") / "apply_configuration").to_string(), "/apply_configuration");
  EXPECT_EQ((NodePath("/a") / "b/c").to_string(), "/a/b/c");
  // Slashes on both sides of the join collapse into one.
  EXPECT_EQ((NodePath("/a/") / "/b").to_string(), "/a/b");
  EXPECT_EQ((NodePath("/a") / "").to_string(), "/a");
  EXPECT_EQ((NodePath("/a") / NodePath("b")).to_string(), "/a/b");
  NodePath p("/");
  p /= "x";
  p /= "y";
  EXPECT_EQ(p.to_string(), "/x/y");
  EXPECT_TRUE(NodePath("").empty());
  EXPECT_TRUE(NodePath("/").is_root());
}

TEST(NodePath, DescendantAndOrder) {
  EXPECT_TRUE(NodePath("/a/b").is_descendant_of(NodePath("/a")));
  EXPECT_TRUE(NodePath("/a").is_descendant_of(NodePath("/")));
  // Whole names are compared, not characters: "/ab" starts with "/a" but is not below it.
  EXPECT_FALSE(NodePath("/ab").is_descendant_of(NodePath("/a")));
  // A path is not its own descendant.
  EXPECT_FALSE(NodePath("/a").is_descendant_of(NodePath("/a")));
  EXPECT_LT(NodePath("/a"), NodePath("/b"));
  EXPECT_EQ(NodePath("/a/"), NodePath("/a"));
}
