#include "chai/wire/token_strength.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace CPNS::Osc {

namespace {

// Words and names that people build tokens from, and keyboard walks: what a guesser tries first. Matched
// without regard to case and with the usual look-alikes (p@ssw0rd), so each stands for all its spellings.
constexpr std::string_view kWords[] = {
    "password",      "passwort", "passwd",    "pass",     "secret",     "letmein",   "welcome",  "admin",
    "administrator", "root",     "login",     "logon",    "user",       "guest",     "default",  "changeme",
    "master",        "access",   "token",     "test",     "testing",    "demo",      "sample",   "example",
    "qwerty",        "qwertz",   "azerty",    "asdf",     "zxcv",       "qazwsx",    "1qaz",     "2wsx",
    "uiop",          "hjkl",     "iloveyou",  "love",     "lover",      "hello",     "hallo",    "freedom",
    "whatever",      "trustno",  "nothing",   "dragon",   "monkey",     "shadow",    "sunshine", "princess",
    "superman",      "batman",   "starwars",  "pokemon",  "football",   "baseball",  "soccer",   "hockey",
    "tennis",        "golf",     "ninja",     "pirate",   "zombie",     "killer",    "hunter",   "ranger",
    "tiger",         "eagle",    "lion",      "angel",    "heaven",     "magic",     "matrix",   "summer",
    "winter",        "spring",   "autumn",    "january",  "february",   "march",     "april",    "june",
    "july",          "august",   "september", "october",  "november",   "december",  "monday",   "tuesday",
    "wednesday",     "thursday", "friday",    "saturday", "sunday",     "morning",   "night",    "black",
    "white",         "purple",   "orange",    "yellow",   "green",      "silver",    "golden",   "diamond",
    "flower",        "cookie",   "cheese",    "coffee",   "chocolate",  "banana",    "apple",    "pepper",
    "ginger",        "butter",   "honey",     "computer", "internet",   "server",    "system",   "network",
    "service",       "office",   "company",   "secure",   "security",   "private",   "public",   "music",
    "audio",         "studio",   "mixer",     "stage",    "sound",      "guitar",    "piano",    "drums",
    "synth",         "bridge",   "host",      "chai",     "quorvantis", "copperlan", "michael",  "jennifer",
    "jordan",        "thomas",   "robert",    "daniel",   "andrew",     "joshua",    "matthew",  "ashley",
    "jessica",       "amanda",   "michelle",  "nicole",   "hannah",     "charlie",   "buster",   "maggie",
    "bailey",        "harley",   "mustang",   "ferrari",  "porsche",    "mercedes",  "family",   "friend",
    "mother",        "father",   "sister",    "brother",  "school",     "player",    "gamer",    "abcd",
    "qwer",
};

// What each look-alike may stand for.
std::string_view LookAlike(char c) {
    switch (c) {
        case '@':
        case '4':
            return "a";
        case '8':
            return "b";
        case '(':
        case '[':
        case '<':
            return "c";
        case '3':
            return "e";
        case '6':
        case '9':
            return "g";
        case '1':
        case '!':
        case '|':
            return "il";
        case '0':
            return "o";
        case '$':
        case '5':
            return "s";
        case '7':
        case '+':
            return "t";
        case '2':
            return "z";
        default:
            return {};
    }
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A shifted digit of the usual keyboard as its digit, so that "!@#$" is the run "1234".
int Key(unsigned char c) {
    constexpr std::string_view shifted = ")!@#$%^&*(";
    const auto at = shifted.find(static_cast<char>(c));
    return at == std::string_view::npos ? int(c) : int('0' + at);
}

double PoolBits(std::string_view token) {
    bool lower = false, upper = false, digit = false, symbol = false, other = false;
    for (char ch : token) {
        const auto c = static_cast<unsigned char>(ch);
        lower |= c >= 'a' && c <= 'z';
        upper |= c >= 'A' && c <= 'Z';
        digit |= c >= '0' && c <= '9';
        symbol |= c >= 0x20 && c < 0x7f && !std::isalnum(c);
        other |= c < 0x20 || c >= 0x7f;
    }
    const int pool =
        (lower ? 26 : 0) + (upper ? 26 : 0) + (digit ? 10 : 0) + (symbol ? 33 : 0) + (other ? 128 : 0);
    return pool == 0 ? 0 : std::log2(pool);
}

// The cost of a character that continues a pattern: the same as, or one step from, the one before it, or
// the next step of a stride of 2 to 4 characters ("Aa1!Bb2@" continued by "Cc3#").
bool Continues(std::string_view token, std::size_t k) {
    if (k == 0) {
        return false;
    }
    const int c = Key(static_cast<unsigned char>(token[k]));
    if (std::abs(c - Key(static_cast<unsigned char>(token[k - 1]))) <= 1) {
        return true;
    }
    for (std::size_t period = 2; period <= 4 && 2 * period <= k; ++period) {
        const int back = Key(static_cast<unsigned char>(token[k - period]));
        const int step = back - Key(static_cast<unsigned char>(token[k - 2 * period]));
        if (std::abs(step) <= 1 && c - back == step) {
            return true;
        }
    }
    return false;
}

// The length of a word of the list at k (0 for none), and whether it needed look-alikes or capitals.
std::size_t WordAt(std::string_view token, std::size_t k, double& extraBits) {
    std::size_t best = 0;
    for (std::string_view word : kWords) {
        if (word.size() <= best || k + word.size() > token.size()) {
            continue;
        }
        bool matches = true, lookAlike = false, capitals = false;
        for (std::size_t j = 0; j < word.size() && matches; ++j) {
            const char c = token[k + j];
            if (Lower(c) == word[j]) {
                capitals |= c != word[j];
            } else if (LookAlike(c).find(word[j]) != std::string_view::npos) {
                lookAlike = true;
            } else {
                matches = false;
            }
        }
        if (matches) {
            best = word.size();
            extraBits = (lookAlike ? 1.0 : 0.0) + (capitals ? 1.0 : 0.0);
        }
    }
    return best;
}

// The length of the longest stretch at k (3 or more) that repeats one starting before k.
std::size_t RepeatAt(std::string_view token, std::size_t k) {
    std::size_t best = 0;
    for (std::size_t from = 0; from < k; ++from) {
        std::size_t length = 0;
        while (k + length < token.size() && token[from + length] == token[k + length]) {
            ++length;
        }
        best = std::max(best, length);
    }
    return best >= 3 ? best : 0;
}

bool YearAt(std::string_view token, std::size_t k) {
    if (k + 4 > token.size()) {
        return false;
    }
    for (std::size_t j = 0; j < 4; ++j) {
        if (token[k + j] < '0' || token[k + j] > '9') {
            return false;
        }
    }
    return token.substr(k, 2) == "19" || token.substr(k, 2) == "20";
}

}  // namespace

double TokenBits(std::string_view token) {
    const double perCharacter = PoolBits(token);
    if (perCharacter == 0) {
        return 0;
    }
    const double wordBits = std::log2(static_cast<double>(std::size(kWords)));
    // The cheapest spelling of each prefix: a character at a time, or a word, a year or a repeat at once.
    std::vector<double> cost(token.size() + 1, 1e9);
    cost[0] = 0;
    for (std::size_t k = 0; k < token.size(); ++k) {
        auto reach = [&](std::size_t length, double bits) {
            cost[k + length] = std::min(cost[k + length], cost[k] + bits);
        };
        reach(1, Continues(token, k) ? 1.0 : perCharacter);
        double extra = 0;
        if (std::size_t length = WordAt(token, k, extra)) {
            reach(length, wordBits + extra);
        }
        if (YearAt(token, k)) {
            reach(4, 7.0);
        }
        if (std::size_t length = RepeatAt(token, k)) {
            // Where it starts and how long it is; any shorter stretch of it costs the same.
            for (std::size_t l = 3; l <= length; ++l) {
                reach(l, std::log2(static_cast<double>(k)) + std::log2(static_cast<double>(l)) + 1);
            }
        }
    }
    std::bitset<256> distinct;
    for (char c : token) {
        distinct.set(static_cast<unsigned char>(c));
    }
    return std::min(cost[token.size()], 2.0 * static_cast<double>(distinct.count()) * perCharacter);
}

bool TokenStrongEnough(std::string_view token, std::string& why) {
    const double bits = TokenBits(token);
    if (token.size() >= kMinTokenLength && bits >= kMinTokenBits) {
        return true;
    }
    why = "the token is too weak: " + std::to_string(token.size()) + " characters, about " +
          std::to_string(static_cast<int>(bits)) + " bits of entropy; at least " +
          std::to_string(kMinTokenLength) + " characters and " + std::to_string(int(kMinTokenBits)) +
          " bits are needed, and words, years, repeats and runs count for little (32 random hexadecimal "
          "digits are enough: openssl rand -hex 16)";
    return false;
}

}  // namespace CPNS::Osc
