#pragma once
// Short honest texts of the languages the legacy single-byte encodings are
// made for, shared by the decoding tests and the application's import tests.

#include <string>

namespace kordo::testing {

// With the typographic marks of windows-1252: curly quotes, dashes, ellipses.
inline const std::string FRENCH_TYPESET =
    "Le cœur de l’été était brûlant. « Où êtes-vous allé ? » demanda-t-elle, à peine éveillée.\n"
    "Il répondit qu’il était resté près de la fenêtre — sans dire un mot.\n";
inline const std::string GERMAN_TYPESET =
    "Über den Dächern der Stadt lag ein grauer Schleier. „Wir müssen gehen“, sagte sie leise.\n"
    "Die Straßen waren leer – nur ein Hund bellte in der Ferne.\n";
inline const std::string ENGLISH_TYPESET =
    "“I don’t know,” she said — and that was all. The café’s owner shrugged…\n"
    "It wasn’t the first time, and it wouldn’t be the last.\n";
// What ISO-8859-1 holds: accented letters and straight marks only.
inline const std::string FRENCH_LATIN1 =
    "Le coeur de l'été était brûlant. Où êtes-vous allé ? demanda-t-elle, à peine éveillée.\n"
    "Il répondit qu'il était resté près de la fenêtre, sans dire un mot.\n";
inline const std::string GERMAN_LATIN1 =
    "Über den Dächern der Stadt lag ein grauer Schleier. \"Wir müssen gehen\", sagte sie.\n"
    "Die Straßen waren leer, nur ein Hund bellte in der Ferne.\n";
// Ukrainian with є і ї ґ (KOI8-U), and Russian (KOI8-R).
inline const std::string UKRAINIAN =
    "Розділ перший. Її столиця - Київ. На ґанку сидів їжак, а єнот дивився на нього.\n"
    "Щастя приходить до тих, хто вміє чекати і вірити в Україну.\n";
inline const std::string RUSSIAN =
    "Глава первая. Москва - столица России. Широкая улица, высокие дома, и всё это в снегу;\n"
    "люди спешили домой, а фонари уже горели.\n";

}  // namespace kordo::testing
