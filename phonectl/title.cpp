// Start-up readers of the store: the centred title and vendor texts, the
// vendor edition, the PBX mode, the time zone and the language of the
// segment display's texts.
#include "phonectl.h"

#include "root.h"
#include "syscfg.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libintl.h>

namespace {

// One known vendor edition: the VENID value that selects it, the number kept in vendor_edition,
// and a splash text already padded with blanks, so set_vendor copies it without centring.
struct edition {
    const char *venid;
    int number;
    const char *splash;
};

const edition editions[] = {
    {"orv", 1, "     ORV Telecom"},
    {"kelm", 2, "     Kelm 580VTX"},
    {"brev", 3, "      Brevicall"},
};
const char *const default_splash = "     NIMBA DESK";

} // namespace

// Centres text around column half by padding on the left only: "ORV" with half 10 gets 10 - (3 +
// 1) / 2 = 8 blanks. Text too wide for that gets no padding, and snprintf cuts the result to size.
void centre_text(const char *text, int half, char *out, size_t size)
{
    int n = int(strlen(text));
    int pad = half - (n + 1) / 2;
    snprintf(out, size, "%*s%s", pad > 0 ? pad : 0, "", text);
}

// Without TITLE_ON_LCD the title stays empty and -1 comes back. An empty value gives an empty
// title on the colour display, but ten blanks on the others.
int set_title(struct phonectl_struct *ctx)
{
    ctx->title[0] = 0;
    const char *value = getsyscfg("TITLE_ON_LCD");
    if (!value)
        return -1;
    bool colour = ctx->display_kind >= 2;
    std::string text(value);
    // Cut before centring, to match the half widths used below: 15 characters around 7, or 20
    // around 10.
    text = text.substr(0, colour ? 15 : 20);
    if (colour && text.empty())
        return 0;
    centre_text(text.c_str(), colour ? 7 : 10, ctx->title, sizeof ctx->title);
    return 0;
}

// The edition comes from VENID alone. A non-empty VENDOR replaces only the text; without one the
// splash is used and the result is -1, although ctx->vendor is filled.
int set_vendor(struct phonectl_struct *ctx)
{
    ctx->vendor[0] = 0;
    ctx->vendor_edition = 0;
    const char *splash = default_splash;
    const char *venid = getsyscfg("VENID");
    for (const edition &e : editions)
        if (venid && strcmp(venid, e.venid) == 0) {
            ctx->vendor_edition = e.number;
            splash = e.splash;
        }
    const char *vendor = getsyscfg("VENDOR");
    if (vendor && vendor[0]) {
        centre_text(std::string(vendor).substr(0, 20).c_str(), 10, ctx->vendor, sizeof ctx->vendor);
        return 0;
    }
    snprintf(ctx->vendor, sizeof ctx->vendor, "%s", splash);
    return -1;
}

int set_mode(struct phonectl_struct *ctx)
{
    const char *mode = getsyscfg("PBX_MODE");
    ctx->pbx_mode = mode ? mode[0] : 0;
    if (ctx->pbx_mode)
        printf("set pbx mode = %c\n\n", ctx->pbx_mode);
    else
        printf("set pbx mode = 0\n\n");
    return 0;
}

int set_timezone()
{
    const char *tz = getsyscfg("TZ");
    if (!tz)
        return 0;
    if (strncmp(tz, "GMT", 3) == 0)
        tz += 3;
    // A sign is required after the optional "GMT", so a zone name such as "CET" yields 0, the same
    // result as no zone at all.
    if (tz[0] != '+' && tz[0] != '-')
        return 0;
    // strtol would skip blanks and take a second sign, so the first digit is checked beforehand.
    if (tz[1] < '0' || tz[1] > '9')
        return 0;
    // Decimal: "+08" is eight hours.
    long hours = strtol(tz + 1, nullptr, 10);
    // "GMT-5" gives -5, while "+0530" reads as 530 and falls back to 0.
    if (hours > 24)
        return 0;
    return int(tz[0] == '-' ? -hours : hours);
}

int set_default(struct phonectl_struct *ctx)
{
    set_title(ctx);
    set_vendor(ctx);
    ctx->timezone = set_timezone();
    return ctx->timezone;
}

void set_language()
{
    const char *lang = getsyscfg("LANG");
    std::string value = lang ? lang : "en_US";
    // The environment is set as well as the locale, so child processes inherit the same language.
    setenv("LANG", value.c_str(), 1);
    setlocale(LC_ALL, value.c_str());
    // The C library's own catalogue directory, inside the root when one is set.
    if (phone_root_set())
        bindtextdomain("phonectl", phone_path("/usr/share/locale").c_str());
    textdomain("phonectl");
}

// Looks the text up in the phonectl domain by name; when there is no translation, gettext hands
// back the text itself.
const char *phonectl_tr(const char *text)
{
    return dcgettext("phonectl", text, LC_MESSAGES);
}
