"""The import routes, one module per input format.

``common`` holds what every route shares; the format modules import it and
never the dispatcher, ``tesra.importers``, which imports them and binds
their routes under the public names.
"""
