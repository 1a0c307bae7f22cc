"""The translation memory: connection pools, schema, row mapping, bulk load,
matching and read-back against a PostgreSQL database.

The public face is ``tesra.database``; the modules here are its homes.
"""
