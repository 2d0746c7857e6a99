// Memory and speed dial: storing a typed number, the memory list with its
// scrolling, detail, edit and clear screens, the recall key's digits, the
// dot keys and the last-number screen.
#include "dial_fixture.h"

namespace {

class MemoryDial : public DialTest {
protected:
    // A number typed and submitted, then STO released: the location prompt.
    void store_typed(const std::string &number)
    {
        off_hook();
        keys(number);
        input(number);
        key("Z");
        ASSERT_STREQ(phone->state(), "MEMORY SPEED NAME");
    }
    std::string menu()
    {
        auto m = frames('M');
        return m.empty() ? "" : m.back();
    }
    // The list: the menu frame's items, one a line.
    static std::string lines(const std::vector<std::string> &items)
    {
        std::string text;
        for (const std::string &i : items)
            text += (text.empty() ? "" : "\n") + i;
        return text;
    }
};

TEST_F(MemoryDial, StoringATypedNumber)
{
    std::map<std::string, std::optional<std::string>> used;
    for (int n = 1; n <= 4; n++)
        used["MDNO0" + std::to_string(n)] = "10" + std::to_string(n);
    start(used, {{"MDNAME08", {.read_only = true}}});
    struct Case {
        const char *number;
        std::vector<std::pair<char, std::string>> location;  // frames typed at the location prompt
        const char *name;
        const char *number_var, *name_var;  // "" when nothing may be stored
    } cases[] = {
        {"555", {{'I', "7"}}, "Bob", "MDNO07", "MDNAME07"},
        {"556", {{'K', "*"}}, "Ann", "MDNO05", "MDNAME05"},  // the first free location
        {"557", {{'I', "0"}, {'I', "100"}, {'I', "9"}}, "Cy", "MDNO09", "MDNAME09"},
        {"558", {{'K', "w"}}, "Dot", "SPNO1", "SPNAME1"},
        {"559", {{'I', "7"}}, "Eve", "MDNO07", "MDNAME07"},  // a used location is replaced
        {"560", {{'I', "8"}}, "Flo", "", ""},                // the store refuses the name
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        store_typed(c.number);
        EXPECT_EQ(joined(), "hu");
        EXPECT_EQ(frames('i').back(), screen_text("location_prompt"));
        size_t prompts = frames('i').size();
        for (auto &[code, text] : c.location) {
            ASSERT_TRUE(phone->display->send(code, text, 0));
            settle();
        }
        // A location outside 1 to 99 asks again.
        EXPECT_EQ(frames('i').size(), prompts + c.location.size());
        EXPECT_EQ(frames('i').back(), screen_text("name_prompt"));
        input(c.name);
        EXPECT_EQ(phone->display->last_text(), screen_text("stored_question"));
        key("Y");
        if (c.number_var[0]) {
            EXPECT_EQ(value(c.number_var), c.number);
            EXPECT_EQ(value(c.name_var), c.name);
            EXPECT_EQ(phone->display->last_text(), screen_text("stored"));
            EXPECT_STREQ(phone->state(), "IDLE");
        } else {
            EXPECT_EQ(value("MDNO08"), "<unset>");
            EXPECT_NE(phone->display->last_text(), screen_text("stored"));
            EXPECT_STRNE(phone->state(), "IDLE");
            key("B");
        }
    }
    EXPECT_EQ(value("MDNO00"), "<unset>");

    // Every location used: '*' asks for a location again.
    for (int n = 1; n <= 99; n++) {
        char key_name[16];
        snprintf(key_name, sizeof key_name, "MDNO%02d", n);
        ASSERT_EQ(setsyscfg(key_name, "1"), 0);
    }
    store_typed("561");
    size_t prompts = frames('i').size();
    key("*");
    EXPECT_EQ(frames('i').size(), prompts + 1);
    EXPECT_EQ(frames('i').back(), screen_text("location_prompt"));
}

TEST_F(MemoryDial, TheListScrollsEditsClearsAndDials)
{
    start({{"MDNO01", "101"}, {"MDNAME01", "Al"}, {"MDNO02", "102"}, {"MDNO07", "555"}, {"MDNAME07", "Bob"}});
    // RCL, then 0 and 7: the list at location 7.
    key("V");
    keys("07");
    advance(1010);
    ASSERT_STREQ(phone->state(), "REDIAL MEMORY");
    EXPECT_EQ(phonectl.memory_index, 6);
    EXPECT_EQ(phone->display->last_text(), screen_text("list_notice"));
    EXPECT_EQ(menu(), lines({"<R<Z 07:<Bob>555", "<Z 08:", "<Z 09:", "<Z 10:", "<Z 11:", "<Z 12:", "\n"}));
    key("#");
    EXPECT_EQ(phone->display->last_text(), screen_text("detail_7"));
    EXPECT_STREQ(phone->state(), "REDIAL MEMORY DETAIL");
    key("#");

    // Scrolling left from location 1 wraps to 99.
    phonectl.memory_index = 0;
    key("l");
    EXPECT_EQ(menu(), lines({"<R<Z 99:", "<Z 01:<Al>101", "<Z 02:102", "<Z 03:", "<Z 04:", "<Z 05:", "\n"}));
    key("r");
    EXPECT_EQ(phonectl.memory_index, 0);

    // Edit location 1: new number, an empty name (the old one stays), and
    // location 3: a copy, location 1 untouched.
    key("Y");
    EXPECT_STREQ(phone->state(), "EDIT MEMORY NUMBER");
    EXPECT_EQ(frames('m').back(), "101");
    input("333");
    EXPECT_EQ(frames('m').back(), "Al");
    ui_client_emit_event(&phonectl.head, "OnInput", const_cast<char *>(""));  // no name typed
    settle();
    EXPECT_EQ(frames('m').back(), "1");
    input("100");  // no location: asked again
    input("3");
    EXPECT_EQ(phone->display->last_text(), screen_text("change_question"));
    key("Y");
    EXPECT_EQ(value("MDNO03"), "333");
    EXPECT_EQ(value("MDNAME03"), "<unset>");
    EXPECT_EQ(value("MDNO01"), "101");
    EXPECT_STREQ(phone->state(), "REDIAL MEMORY");

    // Clear location 1 with the index at 0: the index stays.
    key("C");
    EXPECT_EQ(phone->display->last_text(), screen_text("clear_question"));
    key("Y");
    EXPECT_EQ(value("MDNO01"), "");
    EXPECT_EQ(value("MDNAME01"), "");
    EXPECT_EQ(phonectl.memory_index, 0);

    // Location 2 dialled from the list; voipd's dial-out answer opens no
    // dialling screen of its own.
    key("r");
    key("S");
    EXPECT_EQ(joined(), "hd 102");
    EXPECT_EQ(phonectl.app_dial, 1);
    from_voipd("dial");
    EXPECT_STREQ(phone->state(), "AWAITING INPUT");
    EXPECT_STREQ(phonectl.dial_buffer, "");
}

TEST_F(MemoryDial, RecallKeyDigitsDotKeysAndTheLastNumber)
{
    start({{"SPNO2", "222"}});
    struct Case {
        const char *digits;
        int index;
    } cases[] = {{"12", 11}, {"5", 4}, {"99", 98}, {"10", 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.digits);
        load_idle(&phonectl, -1);
        key("V");
        keys(c.digits);
        advance(1010);
        EXPECT_STREQ(phone->state(), "REDIAL MEMORY");
        EXPECT_EQ(phonectl.memory_index, c.index);
    }
    // A dot key with an empty speed-dial number: back to idle, no call.
    load_idle(&phonectl, -1);
    key("V");
    key("w");
    EXPECT_STREQ(phone->state(), "IDLE");
    EXPECT_EQ(joined(), "");
    key("V");
    key("W");
    EXPECT_EQ(joined(), "hd 222");

    // RCL alone: the last-number screen, SND redials it.
    load_idle(&phonectl, -1);
    phone->display->clear();
    snprintf(phonectl.redial, 128, "101");
    key("V");
    advance(1010);
    EXPECT_STREQ(phone->state(), "REDIAL");
    EXPECT_EQ(phone->display->last_text(), screen_text("redial_101"));
    key("S");
    EXPECT_EQ(joined(), "hd 101");
    key("A");  // SND's release in the call's dialling screen: no second call
    EXPECT_EQ(joined(), "");
    load_idle(&phonectl, -1);
    key("V");
    advance(1010);
    advance(5010);  // the screen's 5 s
    EXPECT_STREQ(phone->state(), "IDLE");
}

} // namespace
