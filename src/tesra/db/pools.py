"""The connection pools of one translation memory.

Every layer of the memory (the operations, loading, export, matching and
maintenance) holds them; opening them is ``tesra.db.connection``'s work.
"""

from __future__ import annotations

from typing import Any

from tesra.core.logger import logger
from tesra.core.records import record

__all__ = ["WriterReaderPool"]


@record
class WriterReaderPool:
    """The pools of one memory; ``reader is writer`` when reads share the writer."""

    writer: Any
    reader: Any

    async def close(self) -> None:
        logger.debug("Closing database connection pools")
        await self.writer.close()
        if self.reader is not self.writer:
            await self.reader.close()
