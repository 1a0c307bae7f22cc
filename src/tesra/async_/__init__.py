"""Asynchronous forms of the public API."""
