"""The ``restype`` of an XLIFF unit as XLIFF 1.2 takes it.

XLIFF 1.2 allows a ``restype`` of its own list or one of the form ``x-``
and a name (no white space in it); an older file's (``versionstring``,
``menuentry``, ``menu entry``) is written ``x-`` and the value, each run of
white space in it as one "_" (``x-menu_entry``). A 1.2 file is read as it holds its values: another
tool's ``x-`` names are its own.
"""

from __future__ import annotations

import re

# The values of the XLIFF 1.2 list.
XLIFF12_RESTYPES = frozenset((
    "auto3state autocheckbox autoradiobutton bedit bitmap button caption cell checkbox checkboxmenuitem "
    "checkedlistbox colorchooser combobox comboboxexitem comboboxitem component contextmenu ctext cursor "
    "datetimepicker defpushbutton dialog dlginit edit file filechooser fn font footer frame grid groupbox header "
    "heading hedit hscrollbar icon iedit keywords label linklabel list listbox listitem ltext menu menubar menuitem "
    "menuseparator message monthcalendar numericupdown panel popupmenu pushbox pushbutton radio "
    "radiobuttonmenuitem rcdata row rtext scrollpane separator shortcut spinner splitter state3 statusbar string "
    "tabcontrol table textbox togglebutton toolbar tooltip trackbar tree uri userbutton usercontrol var "
    "versioninfo vscrollbar window"
).split())

_OWN = re.compile(r"x-[^ \t\n\r]+")
_XML_SPACES = re.compile(r"[ \t\n\r]+")


def written_restype(value: str) -> str:
    """``value`` as a 1.2 ``restype``: as it stands where 1.2 allows it."""
    if value in XLIFF12_RESTYPES or _OWN.fullmatch(value):
        return value
    return "x-" + _XML_SPACES.sub("_", value)
