"""Readers of every input format, and the machinery they share.

Each format has its own sub-package; the asynchronous extraction bridge
(``async_bridge``) and the host side of the native interchange readers
(``interchange``) serve them all.
"""
