"""Licences of the office worker runtime."""
