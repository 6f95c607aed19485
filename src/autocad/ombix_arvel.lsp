;;; ombix_arvel.lsp - the Ombix Arvel listener for AutoCAD and AutoCAD LT.
;;;
;;; AutoLISP has no sockets, so the Ombix helper and this listener trade files
;;; in one folder (the IPC folder): the helper writes one request per call into
;;; inbox/<id>.json, the listener runs it and writes outbox/<id>.json, and the
;;; listener rewrites alive.txt on every turn of its loop so that the helper
;;; knows it runs. Type ARVEL (or OMBIX) to start the loop, Esc to stop it;
;;; ARVELQ (or ARVELQUANTITIES) opens the quantities page.
;;;
;;; Plain ASCII and plain AutoLISP only: AutoCAD before 2021 reads this file in
;;; the system's code page, and AutoCAD for Mac has no ActiveX. Texts outside
;;; ASCII travel as AutoCAD's \U+XXXX escapes.

(setq *oa-version* "0.9.0")
(setq *oa-site* "https://ombix.com")

;;; ------------------------------------------------------------------ texts

(defun oa-unicode-p ()
  (>= (atof (getvar "ACADVER")) 24.0))

;; One line on the command line: the Persian half only where AutoLISP shows
;; \U+ escapes as letters (AutoCAD 2021 and later), then the English half.
(defun oa-say (persian english)
  (if (oa-unicode-p)
    (princ (strcat "\n" persian " | " english))
    (princ (strcat "\n" english)))
  (princ))

(defun oa-cut (s n)
  (if (> (strlen s) n) (substr s 1 n) s))

(defun oa-join (items sep / out)
  (setq out "")
  (foreach s items
    (setq out (if (= out "") s (strcat out sep s))))
  out)

(defun oa-trim (s)
  (vl-string-trim " \t\r\n" s))

(defun oa-hexdigit (n)
  (substr "0123456789abcdef" (1+ n) 1))

(defun oa-hex4 (n)
  (strcat (oa-hexdigit (rem (/ n 4096) 16)) (oa-hexdigit (rem (/ n 256) 16))
          (oa-hexdigit (rem (/ n 16) 16)) (oa-hexdigit (rem n 16))))

(defun oa-unhex (s / n i c v)
  (setq n 0 i 1)
  (while (<= i (strlen s))
    (setq c (ascii (strcase (substr s i 1))))
    (setq v (cond ((and (>= c 48) (<= c 57)) (- c 48))
                  ((and (>= c 65) (<= c 70)) (- c 55))
                  (T nil)))
    (if (null v) (setq n nil i (1+ (strlen s)))
      (setq n (+ (* n 16) v) i (1+ i))))
  n)

(defun oa-hexp (s)
  (and (= (strlen s) 4) (oa-unhex s)))

;; A text as a Unicode AutoCAD shows it: \U+XXXX escapes become their letters
;; (names of layers may not hold a backslash). Older AutoCADs keep the escape.
(defun oa-letters (s / out i)
  (if (not (oa-unicode-p)) s
    (progn
      (setq out "" i 1)
      (while (<= i (strlen s))
        (if (and (= (substr s i 3) "\\U+") (oa-hexp (substr s (+ i 3) 4)))
          (setq out (strcat out (chr (oa-unhex (substr s (+ i 3) 4)))) i (+ i 7))
          (setq out (strcat out (substr s i 1)) i (1+ i))))
      out)))

;;; --------------------------------------------------------------- failures

;; Ends the current call with a failure of the protocol's code and message.
(defun oa-raise (code message)
  (setq *oa-fail* (list code message))
  (exit))

(defun oa-errans (code message)
  (oa-obj (list (cons "ok" 'OA-FALSE)
                (cons "error" (oa-obj (list (cons "code" code) (cons "message" message)))))))

;;; ------------------------------------------------------------- JSON values
;; An object is (OA-OBJ (name . value) ...), an array (OA-ARR value ...);
;; true, false and null are the symbols OA-TRUE, OA-FALSE and OA-NULL.

(defun oa-obj (pairs) (cons 'OA-OBJ pairs))
(defun oa-arr (items) (cons 'OA-ARR items))
(defun oa-objp (v) (and (vl-consp v) (eq (car v) 'OA-OBJ)))
(defun oa-arrp (v) (and (vl-consp v) (eq (car v) 'OA-ARR)))
(defun oa-bool (x) (if x 'OA-TRUE 'OA-FALSE))
(defun oa-get (obj name)
  (if (oa-objp obj) (cdr (assoc name (cdr obj)))))

;;; ------------------------------------------------------------- JSON reader
;; Reads the helper's requests. \uXXXX becomes AutoCAD's \U+XXXX, a surrogate
;; (pair or lone) one "?", \n a line break, \t a blank; \r is dropped and any
;; other escaped character stands for itself.

(defun oa-jc () (substr *oa-js* *oa-jp* 1))
(defun oa-jnext () (setq *oa-jp* (1+ *oa-jp*)))
(defun oa-jbad () (oa-raise "invalid_request" "the request is not valid JSON"))

(defun oa-jws ()
  (while (and (<= *oa-jp* *oa-jn*) (member (oa-jc) '(" " "\t" "\n" "\r")))
    (oa-jnext)))

(defun oa-jexpect (c)
  (oa-jws)
  (if (/= (oa-jc) c) (oa-jbad))
  (oa-jnext))

(defun oa-jword (word value)
  (if (/= (substr *oa-js* *oa-jp* (strlen word)) word) (oa-jbad))
  (setq *oa-jp* (+ *oa-jp* (strlen word)))
  value)

(defun oa-jnumber (/ start txt)
  (setq start *oa-jp*)
  (while (and (<= *oa-jp* *oa-jn*) (vl-string-search (oa-jc) "0123456789.eE+-"))
    (oa-jnext))
  (setq txt (substr *oa-js* start (- *oa-jp* start)))
  (if (not (wcmatch txt "*#*")) (oa-jbad))
  (if (or (vl-string-search "." txt) (vl-string-search "e" (strcase txt T)) (> (strlen txt) 9))
    (atof txt)
    (atoi txt)))

(defun oa-jstring (/ out c n h lo)
  (oa-jexpect "\"")
  (setq out "")
  (while (/= (setq c (oa-jc)) "\"")
    (if (> *oa-jp* *oa-jn*) (oa-jbad))
    (oa-jnext)
    (if (/= c "\\")
      (setq out (strcat out c))
      (progn
        (setq c (oa-jc))
        (oa-jnext)
        (cond
          ((= c "n") (setq out (strcat out "\n")))
          ((= c "t") (setq out (strcat out " ")))
          ((= c "r"))
          ((= c "u")
           (setq h (substr *oa-js* *oa-jp* 4))
           (if (not (oa-hexp h)) (oa-jbad))
           (setq *oa-jp* (+ *oa-jp* 4) n (oa-unhex h))
           (cond
             ((and (>= n 55296) (<= n 56319))
              (setq lo (substr *oa-js* (+ *oa-jp* 2) 4))
              (if (and (= (substr *oa-js* *oa-jp* 2) "\\u") (oa-hexp lo)
                       (>= (oa-unhex lo) 56320) (<= (oa-unhex lo) 57343))
                (setq *oa-jp* (+ *oa-jp* 6)))
              (setq out (strcat out "?")))
             ((and (>= n 56320) (<= n 57343)) (setq out (strcat out "?")))
             (T (setq out (strcat out "\\U+" (strcase h))))))
          (T (setq out (strcat out c)))))))
  (oa-jnext)
  out)

(defun oa-jobject (/ pairs name)
  (oa-jexpect "{")
  (oa-jws)
  (if (= (oa-jc) "}")
    (oa-jnext)
    (progn
      (setq name T)
      (while name
        (oa-jws)
        (setq name (oa-jstring))
        (oa-jexpect ":")
        ;; newest first, so that a repeated member keeps its last value
        (setq pairs (cons (cons name (oa-jvalue)) pairs))
        (oa-jws)
        (cond ((= (oa-jc) ",") (oa-jnext))
              ((= (oa-jc) "}") (oa-jnext) (setq name nil))
              (T (oa-jbad))))))
  (oa-obj pairs))

(defun oa-jarray (/ items more)
  (oa-jexpect "[")
  (oa-jws)
  (if (= (oa-jc) "]")
    (oa-jnext)
    (progn
      (setq more T)
      (while more
        (setq items (cons (oa-jvalue) items))
        (oa-jws)
        (cond ((= (oa-jc) ",") (oa-jnext))
              ((= (oa-jc) "]") (oa-jnext) (setq more nil))
              (T (oa-jbad))))))
  (oa-arr (reverse items)))

(defun oa-jvalue (/ c)
  (oa-jws)
  (setq c (oa-jc))
  (cond ((= c "{") (oa-jobject))
        ((= c "[") (oa-jarray))
        ((= c "\"") (oa-jstring))
        ((= c "t") (oa-jword "true" 'OA-TRUE))
        ((= c "f") (oa-jword "false" 'OA-FALSE))
        ((= c "n") (oa-jword "null" 'OA-NULL))
        ((or (= c "-") (wcmatch c "#")) (oa-jnumber))
        (T (oa-jbad))))

(defun oa-jread (txt / v)
  (setq *oa-js* txt *oa-jp* 1 *oa-jn* (strlen txt))
  (setq v (oa-jvalue))
  (oa-jws)
  (if (<= *oa-jp* *oa-jn*) (oa-jbad))
  v)

;;; ------------------------------------------------------------- JSON writer
;; AutoCAD's \U+XXXX goes back as \uxxxx, every other character outside
;; printable ASCII as \u00xx; numbers carry at most 6 decimals.

(defun oa-jnum (x / s)
  (if (= (type x) 'INT)
    (itoa x)
    (progn
      (setq s (rtos x 2 6))
      (if (vl-string-search "." s)
        (setq s (vl-string-right-trim "." (vl-string-right-trim "0" s))))
      (if (= (substr s 1 1) ".") (setq s (strcat "0" s)))
      (if (= (substr s 1 2) "-.") (setq s (strcat "-0" (substr s 2))))
      (if (or (= s "-0") (= s "")) "0" s))))

(defun oa-jtext (s / out i c n)
  (setq out "\"" i 1)
  (while (<= i (strlen s))
    (setq c (substr s i 1) n (ascii c))
    (cond
      ((and (= c "\\") (= (substr s (1+ i) 2) "U+") (oa-hexp (substr s (+ i 3) 4)))
       (setq out (strcat out "\\u" (strcase (substr s (+ i 3) 4) T)) i (+ i 6)))
      ((= c "\"") (setq out (strcat out "\\\"")))
      ((= c "\\") (setq out (strcat out "\\\\")))
      ((= n 10) (setq out (strcat out "\\n")))
      ((> n 65535) (setq out (strcat out "?")))
      ((or (< n 32) (> n 126)) (setq out (strcat out "\\u" (oa-hex4 n))))
      (T (setq out (strcat out c))))
    (setq i (1+ i)))
  (strcat out "\""))

(defun oa-jwrite (v)
  (cond
    ((= (type v) 'STR) (oa-jtext v))
    ((numberp v) (oa-jnum v))
    ((eq v 'OA-TRUE) "true")
    ((eq v 'OA-FALSE) "false")
    ((or (null v) (eq v 'OA-NULL)) "null")
    ((oa-objp v)
     (strcat "{" (oa-join (mapcar '(lambda (p) (strcat (oa-jtext (car p)) ":" (oa-jwrite (cdr p))))
                                  (cdr v)) ",") "}"))
    ((oa-arrp v) (strcat "[" (oa-join (mapcar 'oa-jwrite (cdr v)) ",") "]"))
    (T (oa-raise "internal" "the answer holds a value that JSON cannot carry"))))

;;; ------------------------------------------------------------------ files

(defun oa-slashes (p) (vl-string-translate "\\" "/" p))

(defun oa-mkdirs (dir / parent)
  (setq dir (vl-string-right-trim "/" dir))
  (if (and (/= dir "") (not (vl-file-directory-p dir)))
    (progn
      (setq parent (vl-filename-directory dir))
      (if (and parent (/= parent dir)) (oa-mkdirs parent))
      (vl-mkdir dir)))
  (vl-file-directory-p dir))

;; The file's lines joined with one blank, or nil when it cannot be read.
(defun oa-read-text (path / f line out)
  (if (setq f (open path "r"))
    (progn
      (while (setq line (read-line f))
        (setq out (if out (strcat out " " line) line)))
      (close f)
      (if out out ""))))

(defun oa-write-lines (path lines / f)
  (if (setq f (open path "w"))
    (progn
      (foreach l lines (write-line l f))
      (close f)
      T)))

;; Writes <path>.tmp and renames it over <path>, so that a reader sees the
;; whole file or none.
(defun oa-write-whole (path lines / tmp)
  (setq tmp (strcat (vl-filename-directory path) "/" (vl-filename-base path) ".tmp"))
  (vl-file-delete tmp)
  (if (oa-write-lines tmp lines)
    (progn
      (if (findfile path) (vl-file-delete path))
      (vl-file-rename tmp path))))

;;; ------------------------------------------------------------- the folder

(defun oa-first-set (names / v found)
  (foreach n names
    (if (and (null found) (setq v (getenv n)) (/= (oa-trim v) ""))
      (setq found (oa-trim v))))
  found)

(defun oa-mac-p () (wcmatch (strcase (getvar "PLATFORM")) "*MAC*"))

;; The helper's state folder as the listener finds it: the first of "Ombix
;; App", "Ombix Arvel" and "Ombix CAD" that exists, else "Ombix App".
(defun oa-state-home (/ base found)
  (setq base (if (oa-mac-p)
               (strcat (getenv "HOME") "/Library/Application Support")
               (getenv "LOCALAPPDATA")))
  (if (null base) (setq base ""))
  (setq base (oa-slashes base))
  (foreach n '("Ombix App" "Ombix Arvel" "Ombix CAD")
    (if (and (null found) (vl-file-directory-p (strcat base "/" n)))
      (setq found (strcat base "/" n))))
  (if found found (strcat base "/Ombix App")))

;; The same blank-trimmed variables as the helper's, else the state folder's.
(defun oa-ipc-dir (/ v)
  (setq v (oa-first-set '("OMBIX_APP_IPC" "OMBIX_ARVEL_IPC" "OMBIX_CAD_IPC")))
  (vl-string-right-trim "/" (oa-slashes (if v v (strcat (oa-state-home) "/autocad-ipc")))))

(defun oa-newer-tools ()
  (if (wcmatch (strcase (getvar "PRODUCT")) "*LT*")
    "takeoff classify"
    "takeoff classify create_column create_beam create_footing"))

(defun oa-alive ()
  (oa-write-lines (strcat *oa-ipc* "/alive.txt")
                  (list (rtos (getvar "DATE") 2 8) (getvar "ACADVER") (oa-newer-tools) *oa-version*)))

;;; ------------------------------------------------------------------ state
;; What the listener drew: records (kind id name levelId handles props
;; points), the active level, the next number, and classifications.

(defun oa-snapshot () (list *oa-seq* *oa-active* *oa-recs* *oa-class*))
(defun oa-restore (s)
  (setq *oa-seq* (nth 0 s) *oa-active* (nth 1 s) *oa-recs* (nth 2 s) *oa-class* (nth 3 s)))
(defun oa-reset () (oa-restore (list 0 nil nil nil)) (setq *oa-snaps* nil))

(defun oa-hash (s seed mul modulus / h i)
  (setq h seed i 1)
  (while (<= i (strlen s))
    (setq h (rem (+ (* h mul) (ascii (substr s i 1))) modulus) i (1+ i)))
  h)

(defun oa-ascii-name (s / out i c)
  (setq out "" i 1)
  (while (<= i (strlen s))
    (setq c (substr s i 1) i (1+ i))
    (if (and (> (ascii c) 32) (< (ascii c) 127) (not (vl-string-search c "<>/\\\":;?*|,=`")))
      (setq out (strcat out c))))
  out)

(defun oa-state-file (/ full)
  (if (= (getvar "DWGTITLED") 1)
    (progn
      (setq full (strcat (getvar "DWGPREFIX") (getvar "DWGNAME")))
      (strcat *oa-ipc* "/state-" (oa-ascii-name (getvar "DWGNAME")) "-"
              (itoa (oa-hash full 7 31 1000003)) "-" (itoa (oa-hash full 11 37 999983)) ".txt"))
    (strcat *oa-ipc* "/state-untitled-" *oa-session* ".txt")))

;; Hexadecimal handles: the longer is greater; equal lengths compare as text.
(defun oa-handle> (a b)
  (if (/= (strlen a) (strlen b))
    (> (strlen a) (strlen b))
    (> (strcase a) (strcase b))))

(defun oa-break-lines (s / lines cut)
  (while (> (strlen s) 800)
    (setq cut (vl-string-search " " s 800))
    (if cut
      (setq lines (cons (substr s 1 cut) lines) s (substr s (+ cut 2)))
      (setq lines (cons s lines) s "")))
  (reverse (if (/= s "") (cons s lines) lines)))

(defun oa-save-state ()
  (oa-write-whole (oa-state-file)
                  (oa-break-lines (vl-prin1-to-string
                                    (list "ombix-state" 1 (getvar "HANDSEED") (oa-snapshot))))))

;; The saved state counts only while its HANDSEED is not above the drawing's:
;; a drawing saved without the listener's last changes starts afresh.
(defun oa-load-state (/ txt v)
  (oa-reset)
  (setq txt (oa-read-text (oa-state-file)))
  (if txt (setq v (vl-catch-all-apply 'read (list txt))))
  (if (and txt (not (vl-catch-all-error-p v)) (vl-consp v) (= (car v) "ombix-state")
           (= (cadr v) 1) (= (type (caddr v)) 'STR) (listp (cadddr v)) (= (length (cadddr v)) 4)
           (not (oa-handle> (caddr v) (getvar "HANDSEED"))))
    (oa-restore (cadddr v))))

;;; --------------------------------------------------------------- settings
;; Every call runs under these settings; they are read before it and put back
;; after it, whatever happened.

(setq *oa-fixed* '(("INSUNITS" . 4) ("LUNITS" . 2) ("AUNITS" . 0) ("ANGBASE" . 0.0) ("ANGDIR" . 0)
                   ("DIMZIN" . 0) ("OSMODE" . 0) ("ORTHOMODE" . 0) ("SNAPMODE" . 0) ("CMDECHO" . 0)
                   ("FILEDIA" . 0) ("EXPERT" . 0) ("HPASSOC" . 0) ("DIMTXT" . 250.0)
                   ("DIMASZ" . 200.0) ("DIMEXO" . 100.0) ("DIMEXE" . 150.0) ("DIMGAP" . 80.0)
                   ("DIMDEC" . 0) ("ELEVATION" . 0.0) ("THICKNESS" . 0.0)))

(defun oa-settings-push (/ saved)
  (setq saved (list (cons "CLAYER" (getvar "CLAYER"))))
  (foreach p *oa-fixed*
    (setq saved (cons (cons (car p) (getvar (car p))) saved))
    (vl-catch-all-apply 'setvar (list (car p) (cdr p))))
  saved)

(defun oa-settings-pop (saved)
  (foreach p saved
    (if (cdr p) (vl-catch-all-apply 'setvar (list (car p) (cdr p))))))

;;; ------------------------------------------------------ drawing helpers

(defun oa-cmd-end ()
  (while (> (getvar "CMDACTIVE") 0) (command "")))

(defun oa-undo-begin () (command "_.UNDO" "_BEGIN"))
(defun oa-undo-end () (oa-cmd-end) (command "_.UNDO" "_END"))

(defun oa-handle (e) (cdr (assoc 5 (entget e))))

(defun oa-ent (data)
  (if (entmake data)
    (progn (setq *oa-changed* T) (oa-handle (entlast)))
    (oa-raise "geometry_failed" "AutoCAD refused the entity")))

;; The entity that a drawing command just made, as a handle.
(defun oa-made (before)
  (setq *oa-changed* T)
  (if (or (null (entlast)) (equal (entlast) before))
    (oa-raise "geometry_failed" "AutoCAD did not draw the object")
    (oa-handle (entlast))))

(defun oa-rgb (color / r)
  (if (and (= (type color) 'STR) (wcmatch color "`#??????"))
    (+ (* 65536 (oa-unhex (substr color 2 2))) (* 256 (oa-unhex (substr color 4 2)))
       (oa-unhex (substr color 6 2)))))

(defun oa-layer (name color linetype / created data)
  (setq name (oa-letters name))
  (if (and linetype (not (tblsearch "LTYPE" linetype)))
    (progn
      (vl-catch-all-apply 'command (list "_.-LINETYPE" "_L" linetype "acad.lin" ""))
      (oa-cmd-end)))
  (if (or (null linetype) (not (tblsearch "LTYPE" linetype))) (setq linetype "Continuous"))
  (if (not (tblsearch "LAYER" name))
    (progn
      (setq data (list '(0 . "LAYER") '(100 . "AcDbSymbolTableRecord") '(100 . "AcDbLayerTableRecord")
                       (cons 2 name) '(70 . 0) '(62 . 7) (cons 6 linetype)))
      (if (oa-rgb color) (setq data (append data (list (cons 420 (oa-rgb color))))))
      (if (not (entmake data)) (oa-raise "geometry_failed" (strcat "AutoCAD refused the layer " name)))
      (setq *oa-changed* T created T)))
  created)

;; Layer and colour groups of an entity: the call's layer (made when
;; missing) or the given one.
(defun oa-look (fallback / layer color out)
  (setq layer (oa-get *oa-args* "layer") color (oa-get *oa-args* "color"))
  (if (null layer) (setq layer fallback))
  (oa-layer layer nil nil)
  (setq out (list (cons 8 (oa-letters layer))))
  (if (oa-rgb color) (setq out (append out (list (cons 420 (oa-rgb color))))))
  out)

(defun oa-pline (pts closed z extra / data)
  (setq data (append (list '(0 . "LWPOLYLINE") '(100 . "AcDbEntity")) extra
                     (list '(100 . "AcDbPolyline") (cons 90 (length pts)) (cons 70 (if closed 1 0))
                           (cons 38 z))))
  (foreach p pts (setq data (append data (list (cons 10 (list (car p) (cadr p)))))))
  (oa-ent data))

;;; --------------------------------------------------------------- arguments

(defun oa-arg (name) (oa-get *oa-args* name))

(defun oa-num (v what)
  (if (numberp v) (float v) (oa-raise "invalid_args" (strcat what " must be a number"))))

(defun oa-num-or (name default / v)
  (setq v (oa-arg name))
  (if (numberp v) (float v) default))

(defun oa-pt (obj z what)
  (if (not (oa-objp obj)) (oa-raise "invalid_args" (strcat what " must be a point")))
  (list (oa-num (oa-get obj "x") what) (oa-num (oa-get obj "y") what) z))

(defun oa-pts (arr z what / pts)
  (if (not (oa-arrp arr)) (oa-raise "invalid_args" (strcat what " must be a list of points")))
  (foreach p (cdr arr) (setq pts (cons (oa-pt p z what) pts)))
  (if (< (length pts) 2) (oa-raise "invalid_args" (strcat what " needs more points")))
  (reverse pts))

(defun oa-text-arg (name default / v)
  (setq v (oa-arg name))
  (if (= (type v) 'STR) v default))

;;; ----------------------------------------------------------------- records

(defun oa-next-id (kind)
  (setq *oa-seq* (1+ *oa-seq*))
  (strcat kind "-" (itoa *oa-seq*)))

(defun oa-add (kind id name level handles props pts)
  (setq *oa-recs* (append *oa-recs* (list (list kind id name level handles props pts)))))

(defun oa-rec (id)
  (vl-some '(lambda (r) (if (= (nth 1 r) id) r)) *oa-recs*))

(defun oa-level (/ id r)
  (setq id (oa-arg "levelId"))
  (if (null id) (setq id *oa-active*))
  (cond ((null id) nil)
        ((and (setq r (oa-rec id)) (= (car r) "level")) r)
        (T (oa-raise "not_found" (strcat "no level " id)))))

(defun oa-level-id (lvl) (if lvl (nth 1 lvl) ""))
(defun oa-level-z (lvl) (if lvl (cdr (assoc "elevation" (nth 5 lvl))) 0.0))

(defun oa-shoelace (pts / a p q)
  (setq a 0.0)
  (foreach p pts
    (setq q (if (cadr (member p pts)) (cadr (member p pts)) (car pts)))
    (setq a (+ a (- (* (car p) (cadr q)) (* (car q) (cadr p))))))
  (abs (/ a 2.0)))

(defun oa-counted () '("level" "wall" "opening" "room" "dimension" "column" "beam" "footing"))

(defun oa-count ()
  (length (vl-remove-if-not '(lambda (r) (member (car r) (oa-counted))) *oa-recs*)))

(defun oa-clamp (v) (max -10000000.0 (min 10000000.0 v)))

(defun oa-xyz (p)
  (oa-obj (list (cons "x" (oa-clamp (car p))) (cons "y" (oa-clamp (cadr p)))
                (cons "z" (oa-clamp (if (caddr p) (caddr p) 0.0))))))

(defun oa-bounds (/ lo hi)
  (foreach r *oa-recs*
    (foreach p (nth 6 r)
      (if lo
        (setq lo (mapcar 'min lo (list (car p) (cadr p) (caddr p)))
              hi (mapcar 'max hi (list (car p) (cadr p) (caddr p))))
        (setq lo (list (car p) (cadr p) (caddr p)) hi lo))))
  (if lo (oa-obj (list (cons "min" (oa-xyz lo)) (cons "max" (oa-xyz hi))))))

(defun oa-enames (id / r out e)
  (if (setq r (oa-rec id))
    (foreach h (nth 4 r) (if (and (setq e (handent h)) (entget e)) (setq out (cons e out))))
    (if (and (wcmatch id "@*,#*") (not (wcmatch id "*[~0-9A-Fa-f]*")) (setq e (handent id)) (entget e))
      (setq out (list e))))
  (if (null out) (oa-raise "not_found" (strcat "no entity " id)))
  out)

(defun oa-ids (/ ids)
  (setq ids (oa-arg "ids"))
  (if (not (oa-arrp ids)) (oa-raise "invalid_args" "ids must be a list"))
  (cdr ids))

;;; ------------------------------------------------------------------ tools

(defun oa-create-level (/ name z h id)
  (setq name (oa-text-arg "name" "Level") z (oa-num (oa-arg "elevation") "elevation")
        h (oa-num-or "height" 3000.0) id (oa-next-id "level"))
  (oa-layer (strcat "A-LEVEL-" (oa-ascii-name name)) nil nil)
  (oa-add "level" id name "" nil (list (cons "elevation" z) (cons "height" h)) nil)
  (setq *oa-active* id)
  (oa-obj (list (cons "id" id) (cons "name" name) (cons "elevation" z))))

(defun oa-box-corners (a b half / ang l r)
  (setq ang (angle a b) l (polar a (+ ang (/ pi 2)) half) r (polar a (- ang (/ pi 2)) half))
  (list l (polar l ang (distance a b)) (polar r ang (distance a b)) r))

(defun oa-create-wall (/ lvl z a b h t0 id corners)
  (setq lvl (oa-level) z (oa-level-z lvl))
  (setq a (oa-pt (oa-arg "start") z "start") b (oa-pt (oa-arg "end") z "end")
        h (oa-num (oa-arg "height") "height") t0 (oa-num (oa-arg "thickness") "thickness"))
  (if (< (distance a b) 1e-6) (oa-raise "invalid_args" "the wall has no length"))
  (setq corners (mapcar '(lambda (p) (list (car p) (cadr p) z)) (oa-box-corners a b (/ t0 2.0))))
  (oa-layer "A-WALL" nil nil)
  (setq id (oa-next-id "wall"))
  (oa-add "wall" id "" (oa-level-id lvl)
          (list (oa-pline corners T z (list '(8 . "A-WALL") (cons 39 h))))
          (list (cons "length" (distance a b)) (cons "height" h) (cons "thickness" t0)
                (cons "start" a) (cons "end" b))
          corners)
  (oa-obj (list (cons "id" id) (cons "length" (distance a b)))))

(defun oa-add-opening (/ wall props a b w h off kind id corners layer)
  (setq wall (oa-rec (oa-text-arg "wallId" "")))
  (if (or (null wall) (/= (car wall) "wall")) (oa-raise "not_found" (strcat "no wall " (oa-text-arg "wallId" ""))))
  (setq props (nth 5 wall) a (cdr (assoc "start" props)) b (cdr (assoc "end" props))
        w (oa-num (oa-arg "width") "width") h (oa-num (oa-arg "height") "height")
        off (oa-num (oa-arg "offset") "offset") kind (oa-text-arg "type" "opening"))
  (if (or (< off 0) (> (+ off w) (distance a b)))
    (oa-raise "invalid_args" "the opening does not fit in the wall"))
  (setq layer (cond ((= kind "door") "A-DOOR") ((= kind "window") "A-GLAZ") (T "A-OPEN")))
  (oa-layer layer nil nil)
  (setq corners (oa-box-corners (polar a (angle a b) off) (polar a (angle a b) (+ off w))
                                (/ (cdr (assoc "thickness" props)) 2.0)))
  (setq id (oa-next-id "opening"))
  (oa-add "opening" id kind (nth 3 wall)
          (list (oa-pline corners T (caddr a) (list (cons 8 layer))))
          (list (cons "width" w) (cons "height" h) (cons "offset" off)
                (cons "sill" (oa-num-or "sill" 0.0)))
          (mapcar '(lambda (p) (list (car p) (cadr p) (caddr a))) corners))
  (oa-obj (list (cons "id" id) (cons "wallId" (nth 1 wall)))))

(defun oa-centroid (pts / x y)
  (setq x 0.0 y 0.0)
  (foreach p pts (setq x (+ x (car p)) y (+ y (cadr p))))
  (list (/ x (length pts)) (/ y (length pts)) (caddr (car pts))))

(defun oa-mtext (p txt h rot layer-groups)
  (oa-ent (append (list '(0 . "MTEXT") '(100 . "AcDbEntity")) layer-groups
                  (list '(100 . "AcDbMText") (cons 10 p) (cons 40 h) (cons 50 rot)
                        (cons 71 5) (cons 1 (oa-cut txt 250))))))

(defun oa-create-room (/ lvl z pts name id)
  (setq lvl (oa-level) z (oa-level-z lvl) pts (oa-pts (oa-arg "boundary") z "boundary")
        name (oa-text-arg "name" "Room"))
  (if (< (length pts) 3) (oa-raise "invalid_args" "a room needs three corners"))
  (oa-layer "A-AREA" nil nil)
  (setq id (oa-next-id "room"))
  (oa-add "room" id name (oa-level-id lvl)
          (list (oa-pline pts T z '((8 . "A-AREA")))
                (oa-mtext (oa-centroid pts) name 250.0 0.0 '((8 . "A-AREA"))))
          (list (cons "area" (oa-shoelace pts)) (cons "perimeter" (oa-perimeter pts T)))
          pts)
  (oa-obj (list (cons "id" id) (cons "area" (oa-shoelace pts)))))

(defun oa-perimeter (pts closed / l prev)
  (setq l 0.0 prev nil)
  (foreach p pts
    (if prev (setq l (+ l (distance prev p))))
    (setq prev p))
  (if (and closed pts) (+ l (distance (last pts) (car pts))) l))

(defun oa-add-dimension (/ lvl z a b off at before id)
  (setq lvl (oa-level) z (oa-level-z lvl) a (oa-pt (oa-arg "start") z "start")
        b (oa-pt (oa-arg "end") z "end") off (oa-num-or "offset" 500.0))
  (if (< (distance a b) 1e-6) (oa-raise "invalid_args" "the dimension has no length"))
  (setq at (polar (polar a (angle a b) (/ (distance a b) 2.0)) (+ (angle a b) (/ pi 2)) off))
  (oa-layer "A-ANNO-DIMS" nil nil)
  (setvar "CLAYER" "A-ANNO-DIMS")
  (setq before (entlast))
  (command "_.DIMALIGNED" a b)
  (if (oa-arg "text") (command "_T" (oa-arg "text")))
  (command at)
  (oa-cmd-end)
  (setq id (oa-next-id "dimension"))
  (oa-add "dimension" id "" (oa-level-id lvl) (list (oa-made before))
          (list (cons "value" (distance a b))) (list a b at))
  (oa-obj (list (cons "id" id) (cons "value" (distance a b)))))

(defun oa-rec-json (r / pairs)
  (setq pairs (list (cons "id" (nth 1 r)) (cons "kind" (car r))))
  (if (/= (nth 2 r) "") (setq pairs (append pairs (list (cons "name" (nth 2 r))))))
  (if (/= (nth 3 r) "") (setq pairs (append pairs (list (cons "levelId" (nth 3 r))))))
  (oa-obj pairs))

(defun oa-list-entities (/ kind lvl out)
  (setq kind (oa-arg "kind") lvl (oa-arg "levelId"))
  (foreach r *oa-recs*
    (if (and (or (null kind) (= kind (car r))) (or (null lvl) (= lvl (nth 3 r)) (= lvl (nth 1 r))))
      (setq out (cons (oa-rec-json r) out))))
  (oa-obj (list (cons "entities" (oa-arr (reverse out))) (cons "total" (length out)))))

(defun oa-geometry-summary (/ counts c b)
  (foreach r *oa-recs*
    (if (setq c (assoc (car r) counts))
      (setq counts (subst (cons (car r) (1+ (cdr c))) c counts))
      (setq counts (cons (cons (car r) 1) counts))))
  (setq b (oa-bounds))
  (oa-obj (append (list (cons "entityCount" (oa-count)) (cons "counts" (oa-obj (reverse counts))))
                  (if b (list (cons "bounds" b))))))

(defun oa-undo (/ n)
  (setq n (oa-arg "steps"))
  (setq n (if (and (numberp n) (>= n 1)) (fix n) 1))
  (if (< (length *oa-snaps*) n)
    (oa-raise "geometry_failed" (strcat "only " (itoa (length *oa-snaps*)) " operation(s) can be undone")))
  (repeat n (command "_.U"))
  (oa-restore (nth (1- n) *oa-snaps*))
  (repeat n (setq *oa-snaps* (cdr *oa-snaps*)))
  (oa-save-state)
  (oa-obj (list (cons "undone" n))))

(defun oa-safe-file (s / out i c)
  (setq out "" i 1)
  (while (<= i (strlen s))
    (setq c (substr s i 1) i (1+ i))
    (if (and (>= (ascii c) 32) (<= (ascii c) 126) (not (vl-string-search c "<>/\\\":;?*|,=`")))
      (setq out (strcat out c))))
  (if (= out "") "model" out))

(defun oa-export (/ format dir path)
  (setq format (oa-text-arg "format" ""))
  (if (not (member format '("dwg" "dxf")))
    (oa-raise "invalid_args" (strcat "AutoCAD exports dwg and dxf here, not " format)))
  (setq dir (oa-slashes (if (= (type *oa-exportdir*) 'STR) *oa-exportdir* "")))
  (if (or (= dir "") (vl-string-search "\\U+" dir)) (setq dir (strcat *oa-ipc* "/export")))
  (if (not (oa-mkdirs dir)) (oa-raise "geometry_failed" "cannot create the export folder"))
  (setq path (strcat (vl-string-right-trim "/" dir) "/" (oa-safe-file (oa-text-arg "filename" "model")) "." format))
  (if (findfile path)
    (if *oa-confirmed* (vl-file-delete path) (oa-raise "confirmation_required" "the file already exists")))
  (if (= format "dxf")
    (command "_.DXFOUT" path "16")
    (command "_.-WBLOCK" path "*"))
  (oa-cmd-end)
  (if (not (findfile path)) (oa-raise "geometry_failed" "AutoCAD did not write the file"))
  (oa-obj (list (cons "format" format) (cons "path" path) (cons "bytes" (vl-file-size path)))))

(defun oa-switch (name / s v)
  (setq s (oa-arg "switches") v (oa-get s name))
  (not (eq v 'OA-FALSE)))

(defun oa-finish-model (/ done skipped b lo hi z arrow before)
  (if (oa-switch "layers")
    (progn
      (foreach l (cdr (oa-arg "levels"))
        (oa-layer (strcat "A-LEVEL-" (oa-ascii-name (if (oa-get l "name") (oa-get l "name") "level"))) nil nil))
      (foreach l '("A-WALL" "A-DOOR" "A-GLAZ" "A-AREA" "A-ANNO-DIMS" "A-ANNO-TTLB" "S-COLS" "S-BEAM" "S-FNDN" "C-SITE")
        (oa-layer l nil nil))
      (setq done (cons "layers" done))))
  (if (oa-switch "units") (progn (setvar "INSUNITS" 4) (setq done (cons "units" done))))
  (setq b (oa-bounds))
  (if (and (oa-switch "site") (oa-arrp (oa-arg "plot")))
    (progn (oa-layer "C-SITE" nil nil)
           (oa-pline (oa-pts (oa-arg "plot") 0.0 "plot") T 0.0 '((8 . "C-SITE")))
           (setq done (cons "site" done))))
  (if (and (oa-switch "titleBlock") b)
    (progn
      (setq lo (oa-get b "min") hi (oa-get b "max"))
      (oa-layer "A-ANNO-TTLB" nil nil)
      (oa-mtext (list (oa-get lo "x") (- (oa-get lo "y") 1500.0) 0.0)
                (oa-text-arg "title" "Ombix Arvel") 400.0 0.0 '((8 . "A-ANNO-TTLB")))
      (setq done (cons "titleBlock" done))))
  (if (and (oa-switch "northArrow") b)
    (progn
      (setq hi (oa-get b "max") z (oa-num-or "northAngle" 0.0))
      (setq arrow (list (+ (oa-get hi "x") 2000.0) (oa-get hi "y") 0.0))
      (setq z (* z (/ pi 180)))
      (oa-pline (list (polar arrow (+ z (/ pi 2)) 1000.0) (polar arrow (+ z pi) 300.0) (polar arrow z 300.0))
                T 0.0 '((8 . "A-ANNO-TTLB")))
      (oa-mtext (polar arrow (+ (/ pi 2) z) 1400.0) "N" 300.0 0.0 '((8 . "A-ANNO-TTLB")))
      (setq done (cons "northArrow" done))))
  (if (and (oa-switch "geolocation") (oa-objp (oa-arg "location")))
    (if (and (not (vl-catch-all-error-p (vl-catch-all-apply 'setvar (list "LATITUDE" (oa-num-or-in (oa-arg "location") "latitude")))))
             (not (vl-catch-all-error-p (vl-catch-all-apply 'setvar (list "LONGITUDE" (oa-num-or-in (oa-arg "location") "longitude"))))))
      (progn (vl-catch-all-apply 'setvar (list "NORTHDIRECTION" (oa-num-or "northAngle" 0.0)))
             (setq done (cons "geolocation" done)))
      (setq skipped (cons "geolocation: AutoCAD did not take the location" skipped))))
  (if (oa-switch "views")
    (progn (setq before (entlast))
           (command "_.ZOOM" "_E")
           (command "_.-VIEW" "_S" "Ombix-Plan")
           (oa-cmd-end)
           (setq done (cons "views" done))))
  (if (oa-switch "purge")
    (progn (command "_.-PURGE" "_A" "*" "_N") (oa-cmd-end) (setq done (cons "purge" done))))
  (if (oa-switch "lights") (setq skipped (cons "lights: photometric lights need ActiveX or dialogs" skipped)))
  (if (oa-switch "properties") (setq skipped (cons "properties: file properties need ActiveX" skipped)))
  (if (oa-switch "sun") (setq skipped (cons "sun: sun dates need dialogs" skipped)))
  (setq *oa-changed* T)
  (oa-obj (list (cons "done" (oa-arr (reverse done))) (cons "skipped" (oa-arr (reverse skipped))))))

(defun oa-num-or-in (obj name / v)
  (setq v (oa-get obj name))
  (if (numberp v) (float v) 0.0))

(defun oa-create-layer (/ name created)
  (setq name (oa-text-arg "name" ""))
  (if (= name "") (oa-raise "invalid_args" "the layer needs a name"))
  (setq created (oa-layer name (oa-arg "color") (oa-arg "linetype")))
  (oa-obj (list (cons "name" name) (cons "created" (oa-bool created)))))

(defun oa-draw-polyline (/ lvl z pts bulges data w)
  (setq lvl (oa-level) z (oa-level-z lvl) pts (oa-pts (oa-arg "points") z "points")
        bulges (cdr (oa-arg "bulges")) w (oa-num-or "width" 0.0))
  (setq data (append (list '(0 . "LWPOLYLINE") '(100 . "AcDbEntity")) (oa-look "A-DETL")
                     (list '(100 . "AcDbPolyline") (cons 90 (length pts))
                           (cons 70 (if (eq (oa-arg "closed") 'OA-TRUE) 1 0)) (cons 38 z) (cons 43 w))))
  (foreach p pts
    (setq data (append data (list (cons 10 (list (car p) (cadr p)))
                                  (cons 42 (if (numberp (car bulges)) (float (car bulges)) 0.0))))
          bulges (cdr bulges)))
  (oa-obj (list (cons "id" (oa-ent data)))))

(defun oa-draw-circle (/ lvl z c r)
  (setq lvl (oa-level) z (oa-level-z lvl) c (oa-pt (oa-arg "center") z "center")
        r (oa-num (oa-arg "radius") "radius"))
  (if (<= r 0) (oa-raise "invalid_args" "radius must be above zero"))
  (oa-obj (list (cons "id" (oa-ent (append (list '(0 . "CIRCLE")) (oa-look "A-DETL")
                                           (list (cons 10 c) (cons 40 r))))))))

;; MTEXT keeps line breaks as \P; its text goes in chunks of 250 characters.
(defun oa-add-text (/ lvl z p txt h rot align chunks data)
  (setq lvl (oa-level) z (oa-level-z lvl) p (oa-pt (oa-arg "position") z "position")
        txt (oa-text-arg "text" "") h (oa-num-or "height" 250.0) rot (oa-num-or "rotation" 0.0)
        align (oa-text-arg "align" "left"))
  (while (vl-string-search "\n" txt) (setq txt (vl-string-subst "\\P" "\n" txt)))
  (while (> (strlen txt) 250)
    (setq chunks (append chunks (list (cons 3 (substr txt 1 250)))) txt (substr txt 251)))
  (setq data (append (list '(0 . "MTEXT") '(100 . "AcDbEntity")) (oa-look "A-ANNO-TEXT")
                     (list '(100 . "AcDbMText") (cons 10 p) (cons 40 h) (cons 50 (* rot (/ pi 180)))
                           (cons 71 (cond ((= align "center") 2) ((= align "right") 3) (T 1))))
                     chunks (list (cons 1 txt))))
  (oa-obj (list (cons "id" (oa-ent data)))))

(defun oa-add-hatch (/ lvl z pts pattern before edge look)
  (setq lvl (oa-level) z (oa-level-z lvl) pts (oa-pts (oa-arg "boundary") z "boundary")
        pattern (strcase (oa-text-arg "pattern" "SOLID")) look (oa-look "A-HATCH"))
  (setq edge (oa-pline pts T z look))
  (setvar "CLAYER" (cdr (assoc 8 look)))
  (setq before (entlast))
  (if (= pattern "SOLID")
    (command "_.-HATCH" "_P" "_SOLID" "_S" (handent edge) "" "")
    (command "_.-HATCH" "_P" pattern (oa-num-or "scale" 1.0) (oa-num-or "angle" 0.0) "_S" (handent edge) "" ""))
  (oa-cmd-end)
  (oa-obj (list (cons "id" (oa-made before)))))

(setq *oa-kinds* '(("line" . "LINE") ("polyline" . "LWPOLYLINE,POLYLINE") ("circle" . "CIRCLE")
                   ("arc" . "ARC") ("ellipse" . "ELLIPSE") ("spline" . "SPLINE") ("text" . "TEXT")
                   ("mtext" . "MTEXT") ("dimension" . "DIMENSION") ("hatch" . "HATCH")
                   ("block" . "INSERT") ("point" . "POINT") ("solid" . "SOLID,3DSOLID")))

(defun oa-kind-of (etype)
  (vl-some '(lambda (k) (if (wcmatch etype (cdr k)) (car k))) *oa-kinds*))

(defun oa-inside (e win / p lo hi)
  (setq p (cdr (assoc 10 (entget e))))
  (if (null win) T
    (progn
      (setq lo (oa-get win "min") hi (oa-get win "max"))
      (and p (>= (car p) (oa-num (oa-get lo "x") "within")) (>= (cadr p) (oa-num (oa-get lo "y") "within"))
           (<= (car p) (oa-num (oa-get hi "x") "within")) (<= (cadr p) (oa-num (oa-get hi "y") "within"))))))

(defun oa-query-drawing (/ kind filter ss i e d out total limit)
  (setq kind (oa-text-arg "kind" "any") limit (fix (oa-num-or "limit" 100.0)) total 0 i 0)
  (setq filter (list '(410 . "Model")))
  (if (/= kind "any") (setq filter (cons (cons 0 (cdr (assoc kind *oa-kinds*))) filter)))
  (if (oa-arg "layer") (setq filter (cons (cons 8 (oa-letters (oa-arg "layer"))) filter)))
  (if (setq ss (ssget "_X" filter))
    (while (< i (sslength ss))
      (setq e (ssname ss i) d (entget e) i (1+ i))
      (if (oa-inside e (oa-arg "within"))
        (progn
          (setq total (1+ total))
          (if (<= total limit)
            (setq out (cons (oa-obj (list (cons "id" (cdr (assoc 5 d)))
                                          (cons "kind" (if (oa-kind-of (cdr (assoc 0 d))) (oa-kind-of (cdr (assoc 0 d))) (strcase (cdr (assoc 0 d)) T)))
                                          (cons "layer" (cdr (assoc 8 d)))))
                            out)))))))
  (oa-obj (list (cons "entities" (oa-arr (reverse out))) (cons "total" total)
                (cons "truncated" (oa-bool (> total limit))))))

(defun oa-move-pt (p action v base f a1 a2 / d ang)
  (cond
    ((= action "move") (mapcar '+ p v))
    ((= action "rotate") (setq d (distance base p) ang (+ (angle base p) f))
     (list (+ (car base) (* d (cos ang))) (+ (cadr base) (* d (sin ang))) (caddr p)))
    ((= action "scale") (list (+ (car base) (* f (- (car p) (car base))))
                              (+ (cadr base) (* f (- (cadr p) (cadr base)))) (caddr p)))
    ((= action "mirror") (setq ang (angle a1 a2) d (distance a1 p)
                               ang (- (* 2 ang) (angle a1 p)))
     (list (+ (car a1) (* d (cos ang))) (+ (cadr a1) (* d (sin ang))) (caddr p)))
    (T p)))

(defun oa-modify-entities (/ action ss v base f a1 a2 ids before out e d)
  (setq action (oa-text-arg "action" "") ss (ssadd) ids (oa-ids))
  (foreach id ids (foreach e (oa-enames id) (ssadd e ss)))
  (setq v (if (oa-objp (oa-arg "vector"))
            (list (oa-num (oa-get (oa-arg "vector") "x") "vector") (oa-num (oa-get (oa-arg "vector") "y") "vector")
                  (oa-num-or-in (oa-arg "vector") "z"))
            '(0.0 0.0 0.0))
        base (if (oa-objp (oa-arg "base")) (oa-pt (oa-arg "base") 0.0 "base") '(0.0 0.0 0.0)))
  (setq *oa-changed* T)
  (cond
    ((= action "move") (command "_.MOVE" ss "" '(0.0 0.0 0.0) v))
    ((= action "copy")
     (setq before (entlast))
     (command "_.COPY" ss "" '(0.0 0.0 0.0) v)
     (oa-cmd-end)
     (setq e before)
     (while (setq e (entnext e)) (setq out (cons (oa-handle e) out))))
    ((= action "rotate") (setq f (* (oa-num (oa-arg "angle") "angle") (/ pi 180)))
     (command "_.ROTATE" ss "" base (oa-num (oa-arg "angle") "angle")))
    ((= action "scale") (setq f (oa-num (oa-arg "factor") "factor"))
     (if (<= f 0) (oa-raise "invalid_args" "factor must be above zero"))
     (command "_.SCALE" ss "" base f))
    ((= action "mirror")
     (if (not (oa-objp (oa-arg "axis"))) (oa-raise "invalid_args" "mirror needs an axis"))
     (setq a1 (oa-pt (oa-get (oa-arg "axis") "start") 0.0 "axis") a2 (oa-pt (oa-get (oa-arg "axis") "end") 0.0 "axis"))
     (command "_.MIRROR" ss "" a1 a2 "_Y"))
    ((= action "set_layer")
     (oa-layer (oa-text-arg "layer" "0") nil nil)
     (foreach id ids (foreach e (oa-enames id) (entmod (subst (cons 8 (oa-letters (oa-text-arg "layer" "0"))) (assoc 8 (entget e)) (entget e))))))
    ((= action "set_color")
     (if (not (oa-rgb (oa-arg "color"))) (oa-raise "invalid_args" "color must be #rrggbb"))
     (foreach id ids
       (foreach e (oa-enames id)
         (setq d (vl-remove-if '(lambda (g) (member (car g) '(62 420))) (entget e)))
         (entmod (append d (list (cons 420 (oa-rgb (oa-arg "color")))))))))
    (T (oa-raise "invalid_args" (strcat "unknown action " action))))
  (oa-cmd-end)
  (if (member action '("move" "rotate" "scale" "mirror"))
    (setq *oa-recs*
           (mapcar '(lambda (r) (if (member (nth 1 r) ids)
                                  (list (nth 0 r) (nth 1 r) (nth 2 r) (nth 3 r) (nth 4 r) (nth 5 r)
                                        (mapcar '(lambda (p) (oa-move-pt p action v base f a1 a2)) (nth 6 r)))
                                  r))
                   *oa-recs*)))
  (oa-obj (list (cons "ids" (oa-arr (if out (reverse out) ids))) (cons "count" (length ids)))))

(defun oa-delete-entities (/ ids n)
  (if (not *oa-confirmed*) (oa-raise "confirmation_required" "deleting entities needs confirmation"))
  (setq ids (oa-ids) n 0)
  (foreach id ids (oa-enames id))
  (foreach id ids
    (foreach e (oa-enames id) (entdel e))
    (setq n (1+ n) *oa-changed* T
          *oa-recs* (vl-remove-if '(lambda (r) (= (nth 1 r) id)) *oa-recs*)
          *oa-class* (vl-remove-if '(lambda (c) (= (car c) id)) *oa-class*)))
  (oa-obj (list (cons "deleted" n))))

(defun oa-quantities (r / p)
  (oa-obj (vl-remove-if-not '(lambda (q) (numberp (cdr q))) (nth 5 r))))

(defun oa-entity-item (e / d etype q pts)
  (setq d (entget e) etype (cdr (assoc 0 d)))
  (cond
    ((= etype "LINE") (setq q (list (cons "length" (distance (cdr (assoc 10 d)) (cdr (assoc 11 d)))))))
    ((= etype "CIRCLE") (setq q (list (cons "length" (* 2 pi (cdr (assoc 40 d))))
                                     (cons "area" (* pi (expt (cdr (assoc 40 d)) 2))))))
    ((= etype "LWPOLYLINE")
     (foreach g d (if (= (car g) 10) (setq pts (cons (cdr g) pts))))
     (setq pts (reverse pts))
     (setq q (list (cons "length" (oa-perimeter pts (= 1 (logand 1 (cdr (assoc 70 d))))))))
     (if (= 1 (logand 1 (cdr (assoc 70 d)))) (setq q (append q (list (cons "area" (oa-shoelace pts))))))))
  (oa-obj (list (cons "id" (cdr (assoc 5 d))) (cons "kind" (if (oa-kind-of etype) (oa-kind-of etype) (strcase etype T)))
                (cons "name" (cdr (assoc 8 d))) (cons "quantities" (oa-obj q)))))

(defun oa-class-of (id) (cadr (assoc id *oa-class*)))

(defun oa-takeoff (/ items off limit i page)
  (setq off (fix (oa-num-or "offset" 0.0)) limit (fix (oa-num-or "limit" 200.0)) i 0)
  (if (= (oa-text-arg "scope" "all") "selection")
    (if *oa-pick*
      (while (< i (sslength *oa-pick*))
        (if (entget (ssname *oa-pick* i)) (setq items (cons (oa-entity-item (ssname *oa-pick* i)) items)))
        (setq i (1+ i))))
    (foreach r *oa-recs*
      (if (/= (car r) "level")
        (setq items (cons (oa-obj (list (cons "id" (nth 1 r))
                                        (cons "kind" (if (oa-class-of (nth 1 r)) (oa-class-of (nth 1 r)) (car r)))
                                        (cons "name" (nth 2 r)) (cons "quantities" (oa-quantities r))))
                          items)))))
  (setq items (reverse items) i 0)
  (foreach it items
    (if (and (>= i off) (< i (+ off limit))) (setq page (cons it page)))
    (setq i (1+ i)))
  (oa-obj (list (cons "items" (oa-arr (reverse page))) (cons "total" (length items)))))

(defun oa-classify (/ ids cat)
  (setq ids (oa-ids) cat (oa-text-arg "category" "other"))
  (foreach id ids (oa-enames id))
  (foreach id ids
    (setq *oa-class* (cons (list id cat (oa-arg "props")) (vl-remove-if '(lambda (c) (= (car c) id)) *oa-class*))))
  (oa-obj (list (cons "classified" (length ids)))))

(defun oa-lt-check (tool)
  (if (not (wcmatch (oa-newer-tools) (strcat "*" tool "*")))
    (oa-raise "unsupported_tool" tool)))

(defun oa-solid-box (p1 p2 h layer / before)
  (oa-layer layer nil nil)
  (setvar "CLAYER" layer)
  (setq before (entlast))
  (command "_.BOX" p1 p2 h)
  (oa-cmd-end)
  (oa-made before))

(defun oa-create-column (/ lvl z p w d h base rot id hd corners)
  (oa-lt-check "create_column")
  (setq lvl (oa-level) z (oa-level-z lvl) p (oa-pt (oa-arg "position") z "position")
        w (oa-num (oa-arg "width") "width") d (oa-num (oa-arg "depth") "depth")
        h (oa-num-or "height" (if lvl (cdr (assoc "height" (nth 5 lvl))) 3000.0))
        base (+ z (oa-num-or "base" 0.0)) rot (oa-num-or "rotation" 0.0))
  (setq hd (oa-solid-box (list (- (car p) (/ w 2)) (- (cadr p) (/ d 2)) base)
                         (list (+ (car p) (/ w 2)) (+ (cadr p) (/ d 2)) base) h "S-COLS"))
  (if (/= rot 0.0) (progn (command "_.ROTATE" (handent hd) "" p rot) (oa-cmd-end)))
  (setq id (oa-next-id "column"))
  (oa-add "column" id (oa-text-arg "name" "") (oa-level-id lvl) (list hd)
          (list (cons "volume" (* w d h)) (cons "height" h))
          (list (list (- (car p) (/ w 2)) (- (cadr p) (/ d 2)) base) (list (+ (car p) (/ w 2)) (+ (cadr p) (/ d 2)) (+ base h))))
  (oa-obj (list (cons "id" id))))

(defun oa-create-beam (/ lvl z a b w d top l hd id)
  (oa-lt-check "create_beam")
  (setq lvl (oa-level) z (oa-level-z lvl) a (oa-pt (oa-arg "start") z "start") b (oa-pt (oa-arg "end") z "end")
        w (oa-num (oa-arg "width") "width") d (oa-num (oa-arg "depth") "depth")
        top (+ z (oa-num-or "top" (if lvl (cdr (assoc "height" (nth 5 lvl))) 3000.0))) l (distance a b))
  (if (< l 1e-6) (oa-raise "invalid_args" "the beam has no length"))
  (setq hd (oa-solid-box (list (car a) (- (cadr a) (/ w 2)) (- top d)) (list (+ (car a) l) (+ (cadr a) (/ w 2)) (- top d)) d "S-BEAM"))
  (command "_.ROTATE" (handent hd) "" (list (car a) (cadr a)) (* (angle a b) (/ 180 pi)))
  (oa-cmd-end)
  (setq id (oa-next-id "beam"))
  (oa-add "beam" id (oa-text-arg "name" "") (oa-level-id lvl) (list hd)
          (list (cons "length" l) (cons "volume" (* l w d)))
          (list (list (car a) (cadr a) (- top d)) (list (car b) (cadr b) top)))
  (oa-obj (list (cons "id" id))))

(defun oa-create-footing (/ lvl z pts d top edge before id)
  (oa-lt-check "create_footing")
  (setq lvl (oa-level) z (oa-level-z lvl) d (oa-num (oa-arg "depth") "depth")
        top (+ z (oa-num-or "top" 0.0)) pts (oa-pts (oa-arg "boundary") (- top d) "boundary"))
  (oa-layer "S-FNDN" nil nil)
  (setq edge (oa-pline pts T (- top d) '((8 . "S-FNDN"))))
  (setq before (handent edge))
  (command "_.EXTRUDE" before "" d)
  (oa-cmd-end)
  (setq id (oa-next-id "footing"))
  (oa-add "footing" id (oa-text-arg "name" "") (oa-level-id lvl) (list (oa-made before))
          (list (cons "area" (oa-shoelace pts)) (cons "volume" (* d (oa-shoelace pts))))
          (append pts (list (list (caar pts) (cadar pts) top))))
  (oa-obj (list (cons "id" id))))

;;; -------------------------------------------------------------- one call

(setq *oa-tools*
       '(("create_level" . oa-create-level) ("create_wall" . oa-create-wall) ("add_opening" . oa-add-opening)
         ("create_room" . oa-create-room) ("add_dimension" . oa-add-dimension)
         ("list_entities" . oa-list-entities) ("get_geometry_summary" . oa-geometry-summary)
         ("undo" . oa-undo) ("export" . oa-export) ("finish_model" . oa-finish-model)
         ("create_layer" . oa-create-layer) ("draw_polyline" . oa-draw-polyline)
         ("draw_circle" . oa-draw-circle) ("add_text" . oa-add-text) ("add_hatch" . oa-add-hatch)
         ("query_drawing" . oa-query-drawing) ("modify_entities" . oa-modify-entities)
         ("delete_entities" . oa-delete-entities) ("takeoff" . oa-takeoff) ("classify" . oa-classify)
         ("create_column" . oa-create-column) ("create_beam" . oa-create-beam)
         ("create_footing" . oa-create-footing)))

;; The tools that change the drawing: each runs in one UNDO group.
(setq *oa-changing*
       '("create_level" "create_wall" "add_opening" "create_room" "add_dimension" "finish_model"
         "create_layer" "draw_polyline" "draw_circle" "add_text" "add_hatch" "modify_entities"
         "delete_entities" "classify" "create_column" "create_beam" "create_footing"))

(defun oa-run (tool / f)
  (setq f (cdr (assoc tool *oa-tools*)))
  (if (null f) (oa-raise "unsupported_tool" tool))
  (apply f nil))

;; The answer to one request object.
(defun oa-call (req / tool changing before saved r b ans)
  (setq tool (oa-get req "tool") *oa-args* (oa-get req "args")
        *oa-confirmed* (eq (oa-get req "confirmed") 'OA-TRUE) *oa-exportdir* (oa-get req "exportDir"))
  (if (not (= (type tool) 'STR)) (setq tool ""))
  (if (not (oa-objp *oa-args*)) (setq *oa-args* (oa-obj nil)))
  (setq saved (oa-settings-push) changing (member tool *oa-changing*) before (oa-snapshot)
        *oa-changed* nil *oa-fail* nil)
  (if changing (oa-undo-begin))
  (setq r (vl-catch-all-apply 'oa-run (list tool)))
  (oa-cmd-end)
  (if changing (oa-undo-end))
  (if (vl-catch-all-error-p r)
    (progn
      (if (and changing *oa-changed*) (command "_.U"))
      (oa-restore before)
      (setq ans (if *oa-fail*
                  (oa-errans (car *oa-fail*) (cadr *oa-fail*))
                  (oa-errans "internal" (oa-cut (vl-catch-all-error-message r) 300)))))
    (progn
      (if changing
        (progn
          (setq *oa-snaps* (cons before *oa-snaps*))
          (if (> (length *oa-snaps*) 100) (setq *oa-snaps* (reverse (cdr (reverse *oa-snaps*)))))
          (vl-catch-all-apply 'oa-save-state nil)))
      (setq b (oa-bounds))
      (setq ans (oa-obj (list (cons "ok" 'OA-TRUE) (cons "result" r)
                              (cons "summary" (oa-obj (append (list (cons "entityCount" (oa-count)))
                                                              (if b (list (cons "bounds" b)))))))))))
  (oa-settings-pop saved)
  ans)

;; The answer text to one request text; never fails.
(defun oa-answer (txt / req ans s)
  (setq *oa-fail* nil)
  (setq req (vl-catch-all-apply 'oa-jread (list txt)))
  (setq ans (if (or (vl-catch-all-error-p req) (not (oa-objp req)))
              (oa-errans "invalid_request" "the request is not a JSON object")
              (vl-catch-all-apply 'oa-call (list req))))
  ;; A failure around the call itself still gets an answer: the helper
  ;; must never wait for one that does not come.
  (if (vl-catch-all-error-p ans)
    (setq ans (oa-errans "internal" (oa-cut (vl-catch-all-error-message ans) 300))))
  (setq s (vl-catch-all-apply 'oa-jwrite (list ans)))
  (if (vl-catch-all-error-p s)
    (oa-jwrite (oa-errans "internal" "the answer could not be encoded"))
    s))

;; One request file. It runs only when the listener's own delete succeeded: a
;; request that the helper withdrew at its deadline never runs.
(defun oa-take (name / path txt)
  (setq path (strcat *oa-ipc* "/inbox/" name))
  (setq txt (oa-read-text path))
  (if (and txt (vl-file-delete path))
    (oa-write-whole (strcat *oa-ipc* "/outbox/" (vl-filename-base name) ".json")
                    (list (oa-answer txt)))))

(defun oa-inbox ()
  (foreach name (acad_strlsort (vl-directory-files (strcat *oa-ipc* "/inbox") "*.json" 1))
    (oa-take name)))

;;; -------------------------------------------------------------- the loop

(defun oa-session-name (/ s)
  (setq s (rtos (getvar "CDATE") 2 6))
  (vl-string-translate "." "-" s))

(defun oa-start ()
  (setq *oa-pick* (ssget "_I"))
  (setq *oa-ipc* (oa-ipc-dir))
  (oa-mkdirs (strcat *oa-ipc* "/inbox"))
  (oa-mkdirs (strcat *oa-ipc* "/outbox"))
  (if (and (/= (getvar "DWGTITLED") 1) (null *oa-session*)) (setq *oa-session* (oa-session-name)))
  (oa-load-state)
  (vl-file-delete (strcat *oa-ipc* "/stop"))
  (oa-say "\U+0634\U+0646\U+0648\U+0646\U+062F\U+0647 \U+0622\U+0645\U+0627\U+062F\U+0647 \U+0627\U+0633\U+062A\U+061B \U+0628\U+0631\U+0627\U+06CC \U+062A\U+0648\U+0642\U+0641 Esc \U+0631\U+0627 \U+0628\U+0632\U+0646\U+06CC\U+062F"
          (strcat "Ombix Arvel listener " *oa-version* " is ready for Arvel Studio. Press Esc to stop.")))

;; One wait of 250 ms; false when the user pressed Esc.
(defun oa-wait (/ echo r)
  (setq echo (getvar "CMDECHO"))
  (setvar "CMDECHO" 0)
  (setq r (vl-catch-all-apply 'command (list "_.DELAY" 250)))
  (setvar "CMDECHO" echo)
  (not (vl-catch-all-error-p r)))

(defun oa-loop (/ going r)
  (oa-start)
  (setq going T)
  (while going
    (oa-alive)
    (setq r (vl-catch-all-apply 'oa-inbox nil))
    (if (vl-catch-all-error-p r)
      (oa-say "\U+062E\U+0637\U+0627" (strcat "Ombix Arvel: " (vl-catch-all-error-message r))))
    (if (findfile (strcat *oa-ipc* "/stop"))
      (setq going nil)
      (setq going (oa-wait))))
  (vl-file-delete (strcat *oa-ipc* "/stop"))
  (vl-file-delete (strcat *oa-ipc* "/alive.txt"))
  (oa-say "\U+0634\U+0646\U+0648\U+0646\U+062F\U+0647 \U+0645\U+062A\U+0648\U+0642\U+0641 \U+0634\U+062F"
          "Ombix Arvel listener stopped.")
  (princ))

;;; -------------------------------------------------------- quantities page

;; The helper's origin counts when it is an https address or a loopback one
;; whose host is exactly localhost or 127.0.0.1.
(defun oa-origin-ok (o)
  (and (= (type o) 'STR) (< (strlen o) 300) (not (vl-string-search " " o)) (not (vl-string-search "\\" o))
       (or (wcmatch o "https://?*")
           (vl-some '(lambda (h) (or (= o h) (wcmatch o (strcat h ":*")) (wcmatch o (strcat h "/*"))))
                    '("http://localhost" "http://127.0.0.1")))))

(defun oa-origin (/ txt doc o)
  (setq txt (oa-read-text (strcat (oa-state-home) "/bridge.json")))
  (if txt (setq doc (vl-catch-all-apply 'oa-jread (list txt))))
  (if (and txt (not (vl-catch-all-error-p doc)))
    (setq o (oa-get doc "origin")))
  (if (oa-origin-ok o) (vl-string-right-trim "/" o) *oa-site*))

(defun oa-quantities-page (/ url)
  (setq url (strcat (oa-origin) "/cad/quantities?app=autocad"))
  (command "_.BROWSER" url)
  (oa-say "\U+0635\U+0641\U+062D\U+0647 \U+0645\U+0642\U+0627\U+062F\U+06CC\U+0631" (strcat "Quantities page: " url))
  (princ))

;;; --------------------------------------------------------------- commands

(defun c:ARVEL () (oa-loop))
(defun c:OMBIX () (oa-loop))
(defun c:ARVELQ () (oa-quantities-page))
(defun c:ARVELQUANTITIES () (oa-quantities-page))

(oa-say "\U+0628\U+0631\U+0627\U+06CC \U+0627\U+062A\U+0635\U+0627\U+0644 ARVEL \U+0648 \U+0628\U+0631\U+0627\U+06CC \U+0645\U+0642\U+0627\U+062F\U+06CC\U+0631 ARVELQ \U+0631\U+0627 \U+0628\U+0646\U+0648\U+06CC\U+0633\U+06CC\U+062F"
        (strcat "Ombix Arvel " *oa-version* " loaded: type ARVEL to connect to Arvel Studio, ARVELQ for quantities."))
(princ)
