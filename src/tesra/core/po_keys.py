"""Extension keys that carry gettext PO data through the document model.

The PO readers write these keys and the PO writer reads them back, so they
live in one place. Where a pair is given, the first key that has a value wins;
the ``property.x_po_...`` forms are the names the header fields take in
documents read from TMX or XLIFF header properties.
"""

from __future__ import annotations

# unit level
PO_MSGCTXT = "po_msgctxt"
PO_MSGID = "po_msgid"
PO_MSGID_PLURAL = "po_msgid_plural"
PO_ENTRY_INDEX = "po_entry_index"
PO_PREVIOUS = "po_previous"
PO_OBSOLETE = "po_obsolete"
OBSOLETE = "obsolete"
FLAGS = "flags"
REFERENCES = "references"
TESRA_UNIT_ID = "tesra_unit_id"
XLIFF_RESTYPE = "xliff_restype"
# a plural form that keeps an id of its own (not its group's id and its
# index): the id of its group
PLURAL_GROUP = "plural_group"
# plural level first, then unit level
GETTEXT_INDEX = "gettext_index"
# comment level
PO_COMMENT_KIND = "po_comment_kind"
TRANSLATOR_COMMENT = "translator"
EXTRACTED_COMMENT = "extracted"

# an extracted comment that carries a unit id across a PO file: this prefix,
# then two lower-case hexadecimal digits per UTF-8 byte of the id; the prefix
# holds no hyphen or space, where tools that wrap comments break a line, and
# the hyphenated one of catalogues written before still reads
UNIT_ID_COMMENT_PREFIX = "tesra_unit_id_v1:"
UNIT_ID_COMMENT_PREFIXES = (UNIT_ID_COMMENT_PREFIX, "tesra-unit-id-v1:")
# the same for the group of a plural whose forms keep ids of their own,
# beside the forms' unit-id markers
PLURAL_GROUP_COMMENT_PREFIX = "tesra_plural_group_v1:"

# the resource type that marks a unit holding a catalogue header
GETTEXT_HEADER_RESTYPE = "x-gettext-domain-header"

# document level, each with its alias
PO_METADATA_JSON = ("po_metadata_json", "property.x_po_metadata_json")
PO_HEADER_TRANSLATOR_COMMENTS = ("po_header_translator_comments", "property.x_po_header_translator_comments")
PO_HEADER_EXTRACTED_COMMENTS = ("po_header_extracted_comments", "property.x_po_header_extracted_comments")
PO_HEADER_FLAGS = ("po_header_flags", "property.x_po_header_flags")
PO_HEADER_PREVIOUS = ("po_header_previous", "property.x_po_header_previous")
