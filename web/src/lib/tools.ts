// The clean-up tools: their names, their default options (the same character
// sets the program uses) and the request they send.
import type { ToolKind, ToolOptions, ToolsRequest, WatermarkField } from '../api/types';

export const DEFAULT_END_PUNCT = '。！？；…”』」）】';
export const DEFAULT_NO_MERGE_PREFIX = '\u3000 \t“”"\'『』「」（）【';
export const DEFAULT_INDENT = '\u3000\u3000';

export const TOOLS: { kind: ToolKind; label: string; hint: string }[] = [
  { kind: 'fixWrap', label: '合并错误换行', hint: '把被硬换行截断的句子接回一段' },
  { kind: 'removeBlankLines', label: '删除空行', hint: '删除段落之间的空行' },
  { kind: 'insertBlankLines', label: '插入空行', hint: '在段落之间插入空行' },
  { kind: 'addIndent', label: '添加段首缩进', hint: '在纯文本每段开头加上缩进（用于 TXT 导出）' },
  { kind: 'removeIndent', label: '删除段首缩进', hint: '去掉每段开头的空白' },
  { kind: 'removeFeatureLines', label: '删除特征行', hint: '删除匹配正则表达式的整行' },
  { kind: 'removeWatermark', label: '去除水印', hint: '删除广告、网址等水印文字' },
];

/**
 * What adding indents does and does not change: the chapter's paragraphs are
 * drawn without leading spaces, so the editor shows no change, and EPUB
 * indents come from the typography settings.
 */
export const ADD_INDENT_NOTE =
  '缩进只加在章节的纯文本里，TXT 导出会带上；编辑器里的段落不显示这些缩进，看起来没有变化。' +
  'EPUB 的段首缩进由章节编辑页“排版”中的“首行缩进”决定。';

export function defaultToolOptions(kind: ToolKind): ToolOptions {
  switch (kind) {
    case 'fixWrap':
      return { kind, endPunct: DEFAULT_END_PUNCT, noMergePrefix: DEFAULT_NO_MERGE_PREFIX };
    case 'removeBlankLines':
      return { kind, collapse: false };
    case 'insertBlankLines':
      return { kind, count: 1 };
    case 'addIndent':
      return { kind, indent: DEFAULT_INDENT };
    case 'removeIndent':
      return { kind };
    case 'removeFeatureLines':
      return { kind, pattern: '', ignoreCase: false };
    case 'removeWatermark':
      return { kind, fields: [], ignoreCase: true, fullWidthInsensitive: true, keepHeading: true, collapseBlank: true };
  }
}

let fieldSeq = 0;
export function newWatermarkField(text = ''): WatermarkField {
  fieldSeq += 1;
  return { id: `wm-${Date.now().toString(36)}-${fieldSeq}`, text, enabled: true, mode: 'contains' };
}

/** What must be filled in before the tool can run; null when it can. */
export function toolProblem(options: ToolOptions): string | null {
  if (options.kind === 'removeFeatureLines' && !options.pattern.trim()) return '请填写要删除的行的正则表达式';
  if (options.kind === 'removeWatermark' && !options.fields.some((f) => f.enabled && f.text.trim())) {
    return '请至少填写一条水印文字';
  }
  if (options.kind === 'insertBlankLines' && (!Number.isInteger(options.count) || options.count < 0)) {
    return '空行数必须是非负整数';
  }
  return null;
}

export function toolsRequest(
  bookId: string,
  scope: 'book' | 'selected',
  chapterIds: string[],
  options: ToolOptions,
): ToolsRequest {
  return { scope, chapterIds: scope === 'book' ? [] : chapterIds, bookId, options };
}
