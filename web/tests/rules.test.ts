import { describe, expect, it } from 'vitest';
import { defaultRuleForm, ruleProblem, toSplitRule, withKind } from '../src/lib/rules';
import { defaultToolOptions, toolProblem, toolsRequest, DEFAULT_END_PUNCT, DEFAULT_NO_MERGE_PREFIX } from '../src/lib/tools';
import { countWords, readingMinutes } from '../src/lib/text';

describe('split rule editor', () => {
  it('starts each kind from the program’s own defaults', () => {
    expect(toSplitRule(defaultRuleForm('auto'))).toEqual({ kind: 'auto', ignoreQuotes: true, keepHeading: false });
    const smart = toSplitRule(withKind(defaultRuleForm('auto'), 'smart'));
    expect(smart).toMatchObject({ kind: 'smart', prefix: '第', suffix: '章', numeral: 'any', ignoreQuotes: false, keepHeading: true, subSuffix: null });
    expect(toSplitRule(withKind(defaultRuleForm('smart'), 'delimiter'))).toMatchObject({ ignoreQuotes: true, onlyStandaloneLine: true, fallbackToSingleChapter: true, mode: 'text' });
  });

  it('sends only the keys of the chosen kind', () => {
    const form = { ...defaultRuleForm('feature'), pattern: '^第.+章', prefix: 'x', delimiter: '***' };
    expect(toSplitRule(form)).toEqual({ kind: 'feature', pattern: '^第.+章', ignoreCase: false });
  });

  it.each([
    ['feature without a pattern', { kind: 'feature', pattern: '  ' }, '请填写匹配标题的正则表达式'],
    ['feature with a broken pattern', { kind: 'feature', pattern: '(第' }, '正则表达式无效'],
    ['delimiter without a value', { kind: 'delimiter', delimiter: '' }, '请填写分隔符'],
    ['fixed length under 50', { kind: 'fixedChars', maxChars: 20 }, '每章字数至少 50'],
    ['smart without prefix and suffix', { kind: 'smart', prefix: '', suffix: ' ' }, '请填写标题前缀或后缀'],
    ['auto', { kind: 'auto' }, null],
  ] as const)('%s', (_name, patch, want) => {
    expect(ruleProblem({ ...defaultRuleForm(patch.kind), ...patch })).toBe(want);
  });

  it('keeps an empty second-level suffix absent', () => {
    expect(toSplitRule({ ...defaultRuleForm('smart'), subSuffix: '节' })).toMatchObject({ subSuffix: '节' });
    expect(toSplitRule({ ...defaultRuleForm('smart'), subSuffix: ' ' })).toMatchObject({ subSuffix: null });
  });
});

describe('clean-up tools', () => {
  it('uses the program’s character sets', () => {
    expect([...DEFAULT_END_PUNCT]).toHaveLength(10);
    expect([...DEFAULT_NO_MERGE_PREFIX]).toHaveLength(14);
    expect(defaultToolOptions('fixWrap')).toEqual({ kind: 'fixWrap', endPunct: DEFAULT_END_PUNCT, noMergePrefix: DEFAULT_NO_MERGE_PREFIX });
  });

  it('asks for what a tool needs before it runs', () => {
    expect(toolProblem(defaultToolOptions('removeFeatureLines'))).toBe('请填写要删除的行的正则表达式');
    const wm = defaultToolOptions('removeWatermark');
    expect(toolProblem(wm)).toBe('请至少填写一条水印文字');
    if (wm.kind === 'removeWatermark') wm.fields.push({ id: 'a', text: 'www.example.com', enabled: true, mode: 'contains' });
    expect(toolProblem(wm)).toBeNull();
  });

  it('sends no chapter ids for the whole book', () => {
    expect(toolsRequest('b', 'book', ['x'], defaultToolOptions('removeIndent'))).toEqual({ scope: 'book', chapterIds: [], bookId: 'b', options: { kind: 'removeIndent' } });
    expect(toolsRequest('b', 'selected', ['x'], defaultToolOptions('removeIndent')).chapterIds).toEqual(['x']);
  });
});

describe('word count', () => {
  it.each([
    ['ideographs one each', '青石镇', 3],
    ['Latin words and digits as runs', 'hello world 2024', 3],
    ['mixed with punctuation', '第1章：Hello，世界！', 6],
    ['kana and hangul', 'かな한글', 4],
    ['nothing', '　\n ', 0],
  ])('%s', (_name, text, want) => {
    expect(countWords(text)).toBe(want);
  });

  it('reads 400 words a minute, at least one', () => {
    expect(readingMinutes(0)).toBe(1);
    expect(readingMinutes(1000)).toBe(3);
  });
});
