"""Plural rules, gettext plural expressions and message formats."""
