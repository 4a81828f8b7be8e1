// The editor's document model: the starter kit, book images shown from the
// book's own files, and the class names (drop caps and the like) kept on
// paragraphs and headings so that saving does not strip them.
import { Extension } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import Image from '@tiptap/extension-image';

export type ImageResolver = (src: string) => Promise<string | null>;

export const remotePictureWords = '未显示的外部图片（打开它会让对方服务器知道这本书被打开）：';

/** Where a picture of a chapter is shown from: the book's own file, a picture
 * written into the page itself, and nothing else. */
export function pictureSource(src: string, bookPicture: (src: string) => Promise<string | null>): Promise<string | null> {
  if (src.startsWith('assets/')) return bookPicture(src);
  return Promise.resolve(/^data:image\//i.test(src) ? src : null);
}

const KeepClass = Extension.create({
  name: 'keepClass',
  addGlobalAttributes() {
    return [{
      types: ['paragraph', 'heading', 'blockquote'],
      attributes: {
        class: {
          default: null,
          parseHTML: (el: HTMLElement) => el.getAttribute('class'),
          renderHTML: (attrs: Record<string, unknown>) => (attrs.class ? { class: attrs.class } : {}),
        },
      },
    }];
  },
});

// The document keeps src="assets/…" as stored; only the view shows the
// picture, read from the book. A picture elsewhere (on a web server) stays in
// the document but is not fetched: its server would learn that the book was
// opened. The picture's place says so.
function bookImage(resolve: ImageResolver) {
  return Image.extend({
    addNodeView() {
      return ({ node }) => {
        const img = document.createElement('img');
        img.alt = String(node.attrs.alt ?? '');
        const src = String(node.attrs.src ?? '');
        void resolve(src).then((url) => {
          if (url) img.src = url;
          else if (src) img.alt = img.title = `${remotePictureWords}${src}`;
        });
        return { dom: img };
      };
    },
  }).configure({ inline: false, allowBase64: true });
}

export function editorExtensions(resolve: ImageResolver) {
  return [StarterKit.configure({ heading: { levels: [1, 2, 3, 4] } }), KeepClass, bookImage(resolve)];
}
