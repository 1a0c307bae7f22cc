"""The script a language is written in where nothing says otherwise, as the
likely subtags of the CLDR release 48 give it, for the languages CLDR has
locales of in more than one script: there a tag without a script subtag
names one script all the same (``sr`` is Cyrillic, ``zh-TW`` Traditional
Chinese), and ``sr`` and ``sr-Cyrl`` are one language, ``sr`` and
``sr-Latn`` two. Languages of one script need no entry: a tag naming it
extends the language by a subtag, as any tag does.

Each key is a lowercase language subtag, or a language and region subtag
("-" between them) where that region writes the language in another script
than the language's own; each value is the script subtag in its canonical
case. Made from the CLDR data Babel 2.19 ships (its ``likely_subtags`` and
the locales with a script subtag); ``tests/locale/test_locale_tags.py``
compares the table with it where Babel is installed.
"""

CLDR_VERSION = "48"

LIKELY_SCRIPTS = {
    "az": "Latn",
    "az-iq": "Arab",
    "az-ir": "Arab",
    "az-ru": "Cyrl",
    "bal": "Arab",
    "bm": "Latn",
    "bs": "Latn",
    "en": "Latn",
    "ff": "Latn",
    "ha": "Latn",
    "ha-cm": "Arab",
    "ha-sd": "Arab",
    "hi": "Deva",
    "hnj": "Hmnp",
    "isv": "Latn",
    "iu": "Cans",
    "kaa": "Cyrl",
    "kk": "Cyrl",
    "kk-af": "Arab",
    "kk-cn": "Arab",
    "kk-ir": "Arab",
    "kk-mn": "Arab",
    "kok": "Deva",
    "ks": "Arab",
    "ku": "Latn",
    "ku-am": "Cyrl",
    "ku-az": "Cyrl",
    "ku-ge": "Cyrl",
    "ku-iq": "Arab",
    "ku-ir": "Arab",
    "ku-lb": "Arab",
    "ku-tm": "Cyrl",
    "kxv": "Latn",
    "mn": "Cyrl",
    "mn-cn": "Mong",
    "mni": "Beng",
    "ms": "Latn",
    "ms-cc": "Arab",
    "mww": "Hmnp",
    "pa": "Guru",
    "pa-pk": "Arab",
    "pi": "Latn",
    "pi-in": "Deva",
    "pi-lk": "Sinh",
    "pi-mm": "Mymr",
    "pi-th": "Thai",
    "rhg": "Rohg",
    "sat": "Olck",
    "sd": "Arab",
    "sd-in": "Deva",
    "shi": "Tfng",
    "sr": "Cyrl",
    "sr-me": "Latn",
    "sr-ro": "Latn",
    "sr-tr": "Latn",
    "su": "Latn",
    "suz": "Deva",
    "uz": "Latn",
    "uz-af": "Arab",
    "uz-cn": "Cyrl",
    "vai": "Vaii",
    "yue": "Hant",
    "yue-cn": "Hans",
    "zh": "Hans",
    "zh-au": "Hant",
    "zh-bn": "Hant",
    "zh-gb": "Hant",
    "zh-gf": "Hant",
    "zh-hk": "Hant",
    "zh-id": "Hant",
    "zh-mo": "Hant",
    "zh-pa": "Hant",
    "zh-pf": "Hant",
    "zh-ph": "Hant",
    "zh-sr": "Hant",
    "zh-th": "Hant",
    "zh-tw": "Hant",
    "zh-us": "Hant",
    "zh-vn": "Hant",
}
