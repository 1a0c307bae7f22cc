"""tesra: translation data in one document model."""
