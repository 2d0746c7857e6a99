// Translation of page texts from gettext message catalogues (.mo files) of
// the text domain "messages": "/usr/share/locale/<locale>/LC_MESSAGES/messages.mo"
// in the root. The locale is the environment's LANG when set and not empty,
// else the process locale of the messages category.
#pragma once

#include <string>

// The translation of `text`, or `text` itself when the current locale has
// no catalogue or the catalogue has no entry for it.
std::string catalogue_translate(const std::string &text);

// The locale name the rule above gives now.
std::string catalogue_locale();
