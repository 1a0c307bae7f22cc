"""Writers of documents to files, one module per output format."""
