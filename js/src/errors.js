// The errors the reader throws: a damaged archive, a file that is not one,
// and a source that can't give the bytes asked for.

export class ArchiveError extends Error {
  /** @param {string} message @param {string} code */
  constructor(message, code) {
    super(message);
    this.name = 'ArchiveError';
    this.code = code;
  }
}

export function damaged(why) {
  return new ArchiveError(`damaged archive: ${why}`, 'DAMAGED');
}

export function notArchive() {
  return new ArchiveError('not an archive of this kind (its magic is neither KOVA nor KOVS)', 'NOT_ARCHIVE');
}
