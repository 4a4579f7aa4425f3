// The OSCQuery answers as a client reads them: status, the JSON of a node
// and of an attribute, the commands, and each binary frame byte by byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "oscquery/services.hpp"
#include "oscquery/tree.hpp"
#include "stream/contract.hpp"

namespace {

using oscquery::answer;
using oscquery::HostInfo;
using oscquery::Tree;

// Slot k holds f, every other slot holds zero bits, and the int or float flags follow the stream's
// contract. k should be a float slot: in an int32 slot the float's bit pattern would be read as an
// integer.
tap::Sample sampleWith(std::size_t k, float f) {
    tap::Sample s{};
    for (std::size_t i = 0; i < trackosc::kValues; ++i) s.isInt[i] = trackosc::tagOf(i) == trackosc::Tag::int32;
    // Copies the bit pattern as it is. A plain assignment to bits[k] would convert the number, so
    // that 1.5 would be stored as the integer 1.
    std::memcpy(&s.bits[k], &f, sizeof f);
    return s;
}

const HostInfo kHost{"trackosc on test", "127.0.0.1", 7300};

// One index serves the tree and the sample: method k must describe the value in slot k, or answers
// would show one address with the value of another. The cast works because each Tag has its OSC
// type letter as its value.
TEST(OscQueryTree, TheMethodsAreTheStreamsAddressesInOrder) {
    const Tree t = Tree::ofStream();
    ASSERT_EQ(t.methods(), trackosc::kValues);
    for (std::size_t k = 0; k < trackosc::kValues; ++k) {
        EXPECT_EQ(t.method(k).fullPath, trackosc::addressOf(k));
        EXPECT_EQ(t.method(k).type, static_cast<char>(trackosc::tagOf(k)));
        EXPECT_EQ(t.methodAt(trackosc::addressOf(k)), static_cast<int>(k));
    }
    // A container such as /l/p is a node but not a method, so methodAt gives the same -1 as for a
    // path that does not exist.
    EXPECT_EQ(t.methodAt("/l/p"), -1);
    EXPECT_EQ(t.methodAt("/l/p/w"), -1);
}

TEST(OscQueryTree, EachGroupHasItsRangeAndUnit) {
    const Tree t = Tree::ofStream();
    const struct {
        const char* path;
        bool hasRange;
        double min, max;
        const char* unit;
    } cases[] = {
        {"/l/p/x", false, 0, 0, "distance.mm"}, {"/r/p/z", false, 0, 0, "distance.mm"},
        {"/l/j/y", true, 0, 255, ""},           {"/r/t/t", true, 0, 255, ""},
        {"/l/b/1", true, 0, 1, ""},             {"/r/b/j", true, 0, 1, ""},
        {"/l/r/q", true, -1, 1, ""},            {"/r/2/2", true, -1, 1, ""},
    };
    for (const auto& c : cases) {
        const oscquery::Node* n = t.find(c.path);
        ASSERT_NE(n, nullptr) << c.path;
        EXPECT_EQ(n->hasRange, c.hasRange) << c.path;
        // min and max are compared even where hasRange is false, so a node without a range has to
        // leave both at 0.
        EXPECT_EQ(n->min, c.min) << c.path;
        EXPECT_EQ(n->max, c.max) << c.path;
        EXPECT_EQ(n->unit, c.unit) << c.path;
    }
}

// 404 is a path that names no node, 400 a query that cannot be asked there, 204 a known attribute
// the node has nothing for. One trailing slash and an empty query are accepted, a doubled slash is
// not. Attribute names are case-sensitive, only one may be asked at a time, and HOST_INFO belongs
// to the root alone.
TEST(OscQueryAnswer, StatusOfEachKindOfTarget) {
    const Tree t = Tree::ofStream();
    const tap::Sample s = sampleWith(0, 1.5f);
    const struct {
        const char* target;
        bool withSample;
        int status;
    } cases[] = {
        {"/", true, 200},          {"/l", true, 200},           {"/l/p/x", true, 200},
        {"/l/p/x/", true, 200},    {"/l/p/x?", true, 200},      {"/l/p/x?VALUE", true, 200},
        {"/l/p/x?VALUE", false, 204},                          // no bundle yet
        {"/l/p/x?RANGE", true, 204},                           // positions have none
        {"/l/p?TYPE", true, 204},  {"/l/p?CONTENTS", true, 200}, {"/l/j/x?RANGE", true, 200},
        {"/l/p/x?value", true, 400}, {"/l/p/x?VALUE&RANGE", true, 400}, {"/l/p/x?NO", true, 400},
        {"/?HOST_INFO", false, 200}, {"/l?HOST_INFO", true, 400},
        {"/l/p/w", true, 404},     {"/x", true, 404},           {"//l", true, 404},
        {"/l//p", true, 404},      {"", true, 404},             {"l/p/x", true, 404},
        {"/l/p/x/y", true, 404},   {"/l//", true, 404},         {"/l/p/x//", true, 404},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answer(t, c.withSample ? &s : nullptr, kHost, c.target).status, c.status) << c.target;
    // A target longer than any the tree answers is not searched.
    EXPECT_EQ(answer(t, &s, kHost, "/l/p/x?" + std::string(100000, 'A')).status, 404);
    // The target before this one has a good path and an unknown attribute, which at a normal
    // length is 400 like ?NO. Its 404 shows that the length is judged first. Here the path itself
    // is the long part.
    EXPECT_EQ(answer(t, &s, kHost, std::string(100000, '/')).status, 404);
}

TEST(OscQueryAnswer, NodesAndAttributesAsJson) {
    const Tree t = Tree::ofStream();
    tap::Sample s = sampleWith(0, 1.5f);
    // Stored as two's complement bits, 0xfffffff9, and read back as -7 because the slot is flagged
    // int32. It lies outside the node's RANGE of 0 to 255 on purpose of the check below: the VALUE
    // is given as it came, not clamped.
    s.bits[trackosc::valueIndex(1, trackosc::row::joystick)] = static_cast<std::uint32_t>(-7);
    // The whole body is compared, so the order of the attributes is fixed too. A query for one
    // attribute, as in the checks that follow, gives an object with that attribute alone.
    EXPECT_EQ(answer(t, &s, kHost, "/r/j/x").body,
              R"({"FULL_PATH":"/r/j/x","TYPE":"i","ACCESS":1,"VALUE":[-7],"RANGE":[{"MIN":0,"MAX":255}],)"
              R"("DESCRIPTION":"right controller joystick x"})");
    EXPECT_EQ(answer(t, &s, kHost, "/l/p/x?VALUE").body, R"({"VALUE":[1.5]})");
    EXPECT_EQ(answer(t, &s, kHost, "/l/p/x?UNIT").body, R"({"UNIT":["distance.mm"]})");
    EXPECT_EQ(answer(t, &s, kHost, "/l/r/q?RANGE").body, R"({"RANGE":[{"MIN":-1,"MAX":1}]})");
    EXPECT_EQ(answer(t, &s, kHost, "/l/r/q?ACCESS").body, R"({"ACCESS":1})");
    // JSON has no NaN: the value is there, as null.
    const tap::Sample nan = sampleWith(0, std::nanf(""));
    EXPECT_EQ(answer(t, &nan, kHost, "/l/p/x?VALUE").body, R"({"VALUE":[null]})");
    // Before the first bundle a method has no VALUE at all.
    EXPECT_EQ(answer(t, nullptr, kHost, "/l/p/x").body.find("VALUE"), std::string::npos);
    const std::string hostInfo = answer(t, nullptr, kHost, "/?HOST_INFO").body;
    // rfind with position 0 can only match at the start, so this checks that the body begins with
    // the text.
    EXPECT_EQ(hostInfo.rfind(R"({"NAME":"trackosc on test","EXTENSIONS":{)", 0), 0u) << hostInfo;
    EXPECT_NE(hostInfo.find(R"("OSC_TRANSPORT":"UDP","WS_IP":"127.0.0.1","WS_PORT":7300})"), std::string::npos);
    EXPECT_NE(hostInfo.find(R"("LISTEN":true)"), std::string::npos);
    // PATH_RENAMED is false because a renamed rule is told as a PATH_REMOVED and a PATH_ADDED, as
    // the reload test below expects.
    EXPECT_NE(hostInfo.find(R"("PATH_CHANGED":true,"PATH_RENAMED":false,"PATH_ADDED":true,"PATH_REMOVED":true)"),
              std::string::npos);
}

TEST(OscQueryAnswer, EveryContainerListsItsChildrenInTheStreamsOrder) {
    const Tree t = Tree::ofStream();
    const std::string p = answer(t, nullptr, kHost, "/l/p").body;
    const std::size_t x = p.find(R"("x":{)"), y = p.find(R"("y":{)"), z = p.find(R"("z":{)");
    // z needs its own check against npos: npos is the largest size_t, so y < z would also hold if
    // z were missing. A missing y already fails y < z.
    EXPECT_TRUE(x != std::string::npos && x < y && y < z && z != std::string::npos) << p;
    const std::string root = answer(t, nullptr, kHost, "/").body;
    std::size_t methods = 0;
    // Counting "TYPE" counts methods only as long as containers carry no TYPE; one that did would
    // push the total past kValues.
    for (std::size_t at = root.find("\"TYPE\""); at != std::string::npos; at = root.find("\"TYPE\"", at + 1)) ++methods;
    EXPECT_EQ(methods, trackosc::kValues);
}

// Of the eight outputs only the first two become nodes. The others are left out because the
// address is the stream's, lies below a method, is already taken, or is not a plain OSC address: a
// space, a pattern character, a trailing slash.
TEST(OscQueryMaps, EachOutputUnderItsAddressWithItsTypeAndValue) {
    auto map = std::make_shared<map::MapDescription>();
    map->name = "hands";
    map->outputs = {{"/left/x", "left.position.x", {"scale", "clamp"}, false, {}, {}},
                    {"/left/b1/down", "left.button.1", {}, true, {}, {}},
                    {"/l/p/x", "left.position.y", {}, false, {}, {}},   // the stream's own address
                    {"/l/p/x/deeper", "left.position.y", {}, false, {}, {}},  // below a method
                    {"/left/x", "left.position.z", {}, false, {}, {}},  // taken by the first
                    {"/bad address", "left.position.z", {}, false, {}, {}},
                    {"/pattern/*", "left.position.z", {}, false, {}, {}},
                    {"/trailing/", "left.position.z", {}, false, {}, {}}};
    // The null entry is a map that has nothing to show, yet it keeps its place. Each map owns
    // kReportedOutputs slots in the values, so the outputs of the second map start at
    // kReportedOutputs, not at 0.
    const Tree t = Tree::withMaps({nullptr, map});
    ASSERT_EQ(t.methods(), trackosc::kValues + 2);
    const oscquery::Node* x = t.find("/left/x");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->type, 'f');
    EXPECT_EQ(x->mapValue, static_cast<int>(map::kReportedOutputs));  // the second map's first
    EXPECT_EQ(x->description, "map \"hands\": left.position.x, scale, clamp");
    EXPECT_EQ(t.find("/left/b1/down")->type, 'i');
    // Slot 0 is the stream's own first value, so the map's output of the same address did not
    // replace it.
    EXPECT_EQ(t.find("/l/p/x")->value, 0);
    EXPECT_EQ(t.find("/left/b1")->type, 0);  // a container made for it

    // Room for both maps, the null one included. NaN marks an output that has sent nothing yet,
    // which is answered with 204 and not with null as a NaN in the stream is.
    std::vector<float> values(2 * map::kReportedOutputs, std::nanf(""));
    EXPECT_EQ(answer(t, nullptr, kHost, "/left/x?VALUE", &values).status, 204);  // none yet
    values[map::kReportedOutputs] = 0.25f;
    values[map::kReportedOutputs + 1] = 0.6f;
    EXPECT_EQ(answer(t, nullptr, kHost, "/left/x?VALUE", &values).body, R"({"VALUE":[0.25]})");
    // This output is int32, so 0.6 is rounded to 1; cutting off the fraction would give 0.
    EXPECT_EQ(answer(t, nullptr, kHost, "/left/b1/down?VALUE", &values).body, R"({"VALUE":[1]})");

    std::string out;
    // methodAt returns -1 for an unknown address, which the cast would turn into a huge index, so
    // the address must be in the tree.
    oscquery::writeMapMessage(t, static_cast<std::size_t>(t.methodAt("/left/b1/down")), 0.6f, out);
    // The length is given because the text has NUL bytes in it. The 13 characters of the address
    // are padded to 16, the type tag takes 4 and the rounded value 4, which makes 24.
    EXPECT_EQ(out, std::string("/left/b1/down\0\0\0,i\0\0\0\0\0\x01", 24));
    out.clear();
    oscquery::writeMapMessage(t, static_cast<std::size_t>(t.methodAt("/left/x")), -2.0f, out);
    EXPECT_EQ(out, std::string("/left/x\0,f\0\0\xc0\x00\x00\x00", 16));
}

// Every map made here has the same name. The name is part of each node's description, so a
// different one would make changes() report nodes whose rule is the same.
std::shared_ptr<const map::MapDescription> mapOf(std::vector<map::MapDescription::OscMessage> outputs) {
    auto m = std::make_shared<map::MapDescription>();
    m->name = "hands";
    m->outputs = std::move(outputs);
    return m;
}

// Takes the message by value, so the caller's copy stays without a range and can be used again.
map::MapDescription::OscMessage withRange(map::MapDescription::OscMessage m, double min, double max) {
    m.hasRange = true;
    m.min = min;
    m.max = max;
    return m;
}

TEST(OscQueryMaps, AnOutputsRangeIsItsNodesRange) {
    const Tree t = Tree::withMaps(
        {mapOf({withRange({"/left/x", "left.position.x", {"scale", "clamp"}, false, {}, {}}, 0, 1),
                withRange({"/left/cc", "left.trigger", {"scale"}, true, {}, {}}, 0, 127),
                {"/left/raw", "left.position.x", {}, false, {}, {}}})});
    EXPECT_EQ(answer(t, nullptr, kHost, "/left/x?RANGE").body, R"({"RANGE":[{"MIN":0,"MAX":1}]})");
    // No values are passed, so VALUE is missing while RANGE and TYPE, which come from the rule,
    // are there. The quotes around the map's name are escaped for JSON.
    EXPECT_EQ(answer(t, nullptr, kHost, "/left/cc").body,
              R"({"FULL_PATH":"/left/cc","TYPE":"i","ACCESS":1,"RANGE":[{"MIN":0,"MAX":127}],)"
              R"("DESCRIPTION":"map \"hands\": left.trigger, scale"})");
    EXPECT_EQ(answer(t, nullptr, kHost, "/left/raw?RANGE").status, 204);
}

// Nodes are matched by address: one only in the old tree is removed, one only in the new tree
// added, and one in both is changed if its type, description or range differs. For a renamed rule
// the removal is told before the addition.
TEST(OscQueryMaps, AReloadIsToldAsWhatCameWentAndChanged) {
    using Message = map::MapDescription::OscMessage;
    const Message x{"/left/x", "left.position.x", {"scale"}, false, {}, {}};
    struct Case {
        const char* what;
        std::vector<Message> after;
        std::vector<std::string> told;
    };
    const std::vector<Case> cases = {
        {"the same rules", {x}, {}},
        {"a rule renamed",
         {{"/left/y", "left.position.x", {"scale"}, false, {}, {}}},
         {R"({"COMMAND":"PATH_REMOVED","DATA":"/left/x"})", R"({"COMMAND":"PATH_ADDED","DATA":"/left/y"})"}},
        {"now int32", {{"/left/x", "left.position.x", {"scale"}, true, {}, {}}},
         {R"({"COMMAND":"PATH_CHANGED","DATA":"/left/x"})"}},
        {"another source", {{"/left/x", "left.position.y", {"scale"}, false, {}, {}}},
         {R"({"COMMAND":"PATH_CHANGED","DATA":"/left/x"})"}},
        {"a rule added", {x, {"/left/t", "left.trigger", {}, false, {}, {}}},
         {R"({"COMMAND":"PATH_ADDED","DATA":"/left/t"})"}},
        {"the map gone", {}, {R"({"COMMAND":"PATH_REMOVED","DATA":"/left/x"})"}},
        {"a range now", {withRange(x, 0, 1)}, {R"({"COMMAND":"PATH_CHANGED","DATA":"/left/x"})"}},
    };
    const Tree before = Tree::withMaps({mapOf({x})});
    for (const Case& c : cases)
        EXPECT_EQ(oscquery::changes(before, Tree::withMaps({mapOf(c.after)})), c.told) << c.what;
    // A reload that changes only the numbers of a scale or a clamp: the
    // same address, type and words, another range.
    const Tree ranged = Tree::withMaps({mapOf({withRange(x, 0, 1)})});
    const std::vector<std::string> changed = {R"({"COMMAND":"PATH_CHANGED","DATA":"/left/x"})"};
    EXPECT_EQ(oscquery::changes(ranged, Tree::withMaps({mapOf({withRange(x, 0, 127)})})), changed);
    EXPECT_EQ(oscquery::changes(ranged, Tree::withMaps({mapOf({withRange(x, -1, 1)})})), changed);
    // Losing the range is a change as well, not only getting another one.
    EXPECT_EQ(oscquery::changes(ranged, Tree::withMaps({mapOf({x})})), changed);
    // The two trees are built from separate map objects, so an empty result shows that content is
    // compared and not pointers.
    EXPECT_TRUE(oscquery::changes(ranged, Tree::withMaps({mapOf({withRange(x, 0, 1)})})).empty());
    // The stream's own 52 never change.
    EXPECT_TRUE(oscquery::changes(Tree::ofStream(), Tree::withMaps({nullptr})).empty());
}

TEST(DnsSd, OneServiceForOscQueryAndOneForEachGroupUnderNamesOfTheirOwn) {
    const auto services = oscquery::announcement(
        "trackosc on stage", 7040, {"239.255.0.1:9000", "239.255.0.2:9001", "239.255.0.1:9000"});
    // Three groups are given but one is there twice, so two OSC services join the one for
    // OSCQuery.
    ASSERT_EQ(services.size(), 3u);
    EXPECT_EQ(services[0].name, "trackosc on stage");
    EXPECT_EQ(services[0].type, "_oscjson._tcp");
    EXPECT_EQ(services[0].port, 7040);
    // The same name can serve twice because the service types differ. The second _osc._udp service
    // would clash with this one, so it has its group and port added to the name.
    EXPECT_EQ(services[1].name, "trackosc on stage");
    EXPECT_EQ(services[1].type, "_osc._udp");
    EXPECT_EQ(services[1].port, 9000);
    EXPECT_EQ(services[1].txt, (std::vector<std::string>{"txtvers=1", "group=239.255.0.1", "oscquery=7040"}));
    EXPECT_EQ(services[2].name, "trackosc on stage (239.255.0.2:9001)");
    EXPECT_EQ(services[2].port, 9001);

    // DNS-SD's 63 bytes, never cutting a character in two.
    struct Case {
        std::string base, suffix, name;
    };
    // The suffix stays whole and the base gives way: 63 less the 19 bytes of the suffix leaves 44.
    // After 43 letters a two-byte character would end at 45, so it is dropped whole; after 42 the
    // first one fits exactly and the second goes.
    const std::vector<Case> cases = {
        {"trackosc on stage", "", "trackosc on stage"},
        {std::string(70, 'a'), "", std::string(63, 'a')},
        {std::string(60, 'a'), " (239.255.0.2:9001)", std::string(44, 'a') + " (239.255.0.2:9001)"},
        {std::string(43, 'a') + "\xc3\xbc\xc3\xbc", " (239.255.0.2:9001)", std::string(43, 'a') + " (239.255.0.2:9001)"},
        {std::string(42, 'a') + "\xc3\xbc\xc3\xbc", " (239.255.0.2:9001)",
         std::string(42, 'a') + "\xc3\xbc (239.255.0.2:9001)"},
    };
    for (const Case& c : cases) {
        const std::string n = oscquery::instanceName(c.base, c.suffix);
        EXPECT_EQ(n, c.name) << c.base;
        EXPECT_LE(n.size(), 63u);
    }
}

TEST(OscQueryCommand, OnlyListenAndIgnoreWithAPath) {
    using oscquery::Command;
    const struct {
        const char* text;
        bool ok;
        Command::Kind kind;
        const char* path;
    } cases[] = {
        {R"({"COMMAND":"LISTEN","DATA":"/l/p/x"})", true, Command::listen, "/l/p/x"},
        {R"( { "DATA" : "/r/b/1" , "COMMAND" : "IGNORE" } )", true, Command::ignore, "/r/b/1"},
        {R"({"COMMAND":"LISTEN","DATA":"\/l\/p\/x"})", true, Command::listen, "/l/p/x"},
        {R"({"COMMAND":"listen","DATA":"/l/p/x"})", false, Command::listen, ""},
        {R"({"COMMAND":"LISTEN"})", false, Command::listen, ""},
        {R"({"COMMAND":"LISTEN","DATA":"/l/p/x","DATA":"/r/p/x"})", false, Command::listen, ""},
        {R"({"COMMAND":"LISTEN","DATA":"/l/p/x","X":"y"})", false, Command::listen, ""},
        {R"({"COMMAND":"LISTEN","DATA":["/l/p/x"]})", false, Command::listen, ""},
        {R"({"COMMAND":"LISTEN","DATA":"/l/p/x"} x)", false, Command::listen, ""},
        {R"({"COMMAND":"LISTEN","DATA":"/l/p/x")", false, Command::listen, ""},
        {R"({"COMMAND":"LISTEN","DATA":"/l/p/x\u0041"})", false, Command::listen, ""},
        {R"({"COMMAND":"LISTEN","DATA":"/l/p/x\)", false, Command::listen, ""},
        {"", false, Command::listen, ""},
    };
    for (const auto& c : cases) {
        const std::optional<Command> got = oscquery::parseCommand(c.text);
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        // A refused text has no kind or path to compare; those columns are only fillers in its
        // row.
        if (!got) continue;
        EXPECT_EQ(got->kind, c.kind) << c.text;
        EXPECT_EQ(got->path, c.path) << c.text;
    }
    // The JSON is complete here, so it is the DATA string, 5000 letters without a slash, that gets
    // it refused.
    EXPECT_FALSE(oscquery::parseCommand(std::string(R"({"COMMAND":"LISTEN","DATA":")") + std::string(5000, 'a') + "\"}"));
}

TEST(OscQueryFrame, OneMessageAloneAndSeveralInABundle) {
    const std::string a("/l/p/x\0\0,f\0\0\x3f\x80\x00\x00", 16), b("/r/b/s\0\0,i\0\0\xff\xff\xff\xfe", 16);
    std::string out;
    oscquery::writePacket({&a}, out);
    EXPECT_EQ(out, a);
    out.clear();
    oscquery::writePacket({&a, &b}, out);
    // A bundle is the 8 bytes of "#bundle" with its NUL, an 8-byte time tag of 1, which in OSC
    // means at once, then each message after its size as a big-endian int32, here 0x10 for 16
    // bytes. A single message goes without any of this.
    EXPECT_EQ(out, std::string("#bundle\0\0\0\0\0\0\0\0\x01", 16) + std::string("\0\0\0\x10", 4) + a +
                       std::string("\0\0\0\x10", 4) + b);
}

TEST(OscQueryFrame, OneOscMessageWithTheValueBigEndian) {
    const Tree t = Tree::ofStream();
    tap::Sample s = sampleWith(0, 1.0f);
    // Row buttons + 4 of the second controller is /r/b/s, an int32 slot, so this covers the other
    // type tag.
    const std::size_t start = trackosc::valueIndex(1, trackosc::row::buttons + 4);
    s.bits[start] = static_cast<std::uint32_t>(-2);
    std::string out;
    oscquery::writeMessage(t, 0, s, out);
    // 1.0f is 0x3f800000 and goes out high byte first. Copying the memory of a little-endian
    // machine would give 00 00 80 3f.
    EXPECT_EQ(out, std::string("/l/p/x\0\0,f\0\0\x3f\x80\x00\x00", 16));
    out.clear();
    oscquery::writeMessage(t, start, s, out);
    EXPECT_EQ(out, std::string("/r/b/s\0\0,i\0\0\xff\xff\xff\xfe", 16));
}

}  // namespace
