'use strict';
// Which names the two hosts accept. Every name that reaches the disk passes
// through here, so a request can never step outside its root folder.

// One path segment: letters, digits, '.', '_', '-'; never hidden, never '.' or '..'.
// The client writes web names into its interface folder and puts them into
// URLs unescaped, so anything outside this set is refused rather than encoded.
const SEGMENT = /^[A-Za-z0-9_-][A-Za-z0-9._-]*$/;

function isSafeSegment(segment) {
  return SEGMENT.test(segment) && segment !== '.' && segment !== '..';
}

// A content folder path segment may also hold '+': users' folders are named
// after their phone numbers ("+62-812-5550101.<folder>" is /+62/812/5550101/<folder>/).
const CONTENT_SEGMENT = /^[A-Za-z0-9_+-][A-Za-z0-9._+-]*$/;

function isContentSegment(segment) {
  return CONTENT_SEGMENT.test(segment) && segment !== '.' && segment !== '..';
}

// The client creates at most two folder levels below its interface folder.
const MAX_WEB_DEPTH = 3;

/// A page or resource name the web host may list and serve from its www folder:
/// '/'-separated safe segments, at most two folders deep, not starting with '_'
/// (names with '_' are program files to the client).
function isWebName(name) {
  if (typeof name !== 'string' || name.length === 0 || name.length > 200) return false;
  const parts = name.split('/');
  if (parts.length > MAX_WEB_DEPTH) return false;
  if (name.startsWith('_')) return false;
  return parts.every(isSafeSegment);
}

/// Splits a content host request path ("/shop/12/menu/menu.dat") into safe
/// segments, or answers null when any segment is unsafe or empty.
function contentSegments(pathname) {
  if (typeof pathname !== 'string' || !pathname.startsWith('/')) return null;
  const parts = pathname.slice(1).split('/');
  if (parts.length === 0 || parts.length > 16) return null;
  return parts.every(isContentSegment) ? parts : null;
}

/// The request path of a folder's file, the way the client builds it: the folder
/// name is cut at its first '.', the head's '-' become '/', the tail stays as it is.
/// Used by tests and tools; the client lower-cases folder names itself.
function contentPath(folderName, fileName) {
  const dot = folderName.indexOf('.');
  const head = dot < 0 ? folderName : folderName.slice(0, dot);
  const tail = dot < 0 ? null : folderName.slice(dot + 1);
  let path = '/' + head.replace(/-/g, '/');
  if (tail !== null) path += '/' + tail;
  return path + '/' + fileName;
}

module.exports = { isSafeSegment, isContentSegment, isWebName, contentSegments, contentPath, MAX_WEB_DEPTH };
