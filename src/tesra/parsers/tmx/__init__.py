"""TMX reading, and the XML helpers that every XML reader shares (``xml_utils``)."""
